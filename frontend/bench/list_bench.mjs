// First render of a 10,000-item Inbox and selecting an item, against the
// fake host in Debian's Chromium. Times are taken inside the page, so the
// browser set-up and the fake host's seeding are left out, and nothing of a
// test driver runs in the page before its mark is taken: a locator or a
// polled function would put the driver's own script compilation on the
// page's main thread mid-measurement. The first render is timed in a browser
// with no debugger runtime attached (see quietBrowser.mjs); selecting, which
// needs clicks, through the test driver. Prints medians; asserts nothing.
import { readFileSync } from "node:fs";
import { buildPages, fakeHostFile, launchBrowser, openPage, serveDist } from "../e2e/harness.mjs";
import { launchQuietBrowser } from "./quietBrowser.mjs";
import { scrollToCapture } from "./scrollToCapture.mjs";

const runs = Number(process.env.BENCH_RUNS ?? 5);
const count = 10_000;
const target = 5_000;
const items = Array.from({ length: count }, (_, index) => ({
  id: `item_${index}`,
  body: `Capture number ${index} with a little text`,
}));
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Runs before the page's own scripts: notes when they start, when the first
// row of the list reaches a frame, and, per click, when the current item's
// body next changes.
const probes = () => {
  const marks = { start: performance.now(), firstRow: null, clickedAt: null, shownAt: null };
  window.__BENCH__ = marks;
  const reached = {};
  marks.reached = (name) => new Promise((resolve) => (reached[name] = resolve));
  // The frame that paints the change.
  const frame = (name) =>
    requestAnimationFrame(() => {
      marks[name] = performance.now();
      reached[name]?.();
      console.debug(`bench:${name}`);
    });
  new MutationObserver(() => {
    if (marks.firstRow === null && document.querySelector(".item-list .item-row")) {
      marks.firstRow = 0;
      frame("firstRow");
    }
    const body = document.querySelector(".current-item-body");
    if (marks.clickedAt !== null && marks.shownAt === null && body?.textContent === marks.wanted) {
      marks.shownAt = 0;
      frame("shownAt");
    }
  }).observe(document, { subtree: true, childList: true, characterData: true });
  window.addEventListener("click", (event) => (marks.clickedAt = event.timeStamp), true);
};

async function scrollToRow(page, number) {
  if (!(await page.evaluate(scrollToCapture, { wanted: number, total: count }))) {
    throw new Error(`capture ${number} never came into view`);
  }
}

const marks = (page) => page.evaluate(() => window.__BENCH__);
const reported = (page, field) =>
  page.waitForEvent("console", { predicate: (message) => message.text() === `bench:${field}`, timeout: 120_000 });

const seed = { items };
const viewport = { width: 1280, height: 800 };

buildPages();
const { server, origin } = await serveDist();

const firstRender = [];
const quiet = await launchQuietBrowser();
for (let run = 0; run < runs; run += 1) {
  const page = await quiet.openPage({
    ...viewport,
    locale: "en-US",
    timezoneId: "UTC",
    initScripts: [
      `window.__QUENVALE_FAKE_SEED__ = ${JSON.stringify(seed)};`,
      readFileSync(fakeHostFile, "utf8"),
      `(${probes})();`,
    ],
  });
  await page.goto(`${origin}/index.html`);
  const { start, firstRow } = await page.evaluate(
    `(async () => { const marks = window.__BENCH__; if (marks.firstRow === null || marks.firstRow === 0) await marks.reached("firstRow"); return { start: marks.start, firstRow: marks.firstRow }; })()`,
  );
  firstRender.push(firstRow - start);
  await page.close();
}
await quiet.close();

const selecting = [];
const browser = await launchBrowser();
for (let run = 0; run < runs; run += 1) {
  let firstRow = null;
  const page = await openPage(browser, origin, seed, "", viewport, probes, (opened) => {
    firstRow = reported(opened, "firstRow");
  });
  await firstRow;
  await page.getByLabel(`Inbox ${count.toLocaleString("en-US")}`).waitFor();
  await scrollToRow(page, target);
  const wanted = `Capture number ${target} with a little text`;
  await page.evaluate((text) => (window.__BENCH__.wanted = text), wanted);
  const shownAt = reported(page, "shownAt");
  await page.locator(".item-list .item-row", { hasText: `Capture number ${target} ` }).click();
  await shownAt;
  const shown = await marks(page);
  selecting.push(shown.shownAt - shown.clickedAt);
  await page.context().close();
}
await browser.close();
server.close();

const round = (value) => Math.round(value);
const report = (name, values) =>
  console.log(
    `inbox_${count}_${name}_ms median=${round(median(values))} runs=${runs} each=${values.map(round).join(",")}`,
  );
report("first_render", firstRender);
report("select_item", selecting);
