// Insights for 10,000 captures over two years and twenty Spaces, against the
// fake host in Debian's Chromium: from the rail's Insights press to the frame
// that paints the view (the aggregate load, the computation and the
// drawing), and a range switch (computation and drawing only). Times are
// taken inside the page; prints medians, asserts nothing.
import { buildPages, launchBrowser, openPage, serveDist } from "../e2e/harness.mjs";

const runs = Number(process.env.BENCH_RUNS ?? 5);
const count = 10_000;
const day = 86_400_000;
const now = Date.now();
const words = ["harbour", "crane", "ledger", "survey", "invoice", "gasket", "rotor", "beacon"];
const spaces = Array.from({ length: 20 }, (_, index) => ({ id: `space_${index}`, name: `Space ${index}` }));
const items = Array.from({ length: count }, (_, index) => ({
  id: `item_${index}`,
  body: `Capture ${index} about the ${words[index % words.length]} and the ${words[(index * 7) % words.length]}`,
  spaceId: `space_${index % spaces.length}`,
  queueId: index % 9 === 0 ? "questions" : "inbox",
  status: index % 13 === 0 ? "deleted" : "inbox",
  deletedAt: index % 13 === 0 ? new Date(now - day).toISOString() : null,
  createdAt: new Date(now - ((index * 73) % 730) * day - index * 1000).toISOString(),
}));
const seed = { spaces, items };
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Presses a control and resolves with the time to the frame after the first
// metric has changed from what it read before the press.
const timePress = (selector) =>
  new Promise((resolve) => {
    const metric = () => document.querySelector(".insights-metric strong")?.textContent ?? null;
    const before = metric();
    const start = performance.now();
    document.querySelector(selector).click();
    const check = () => {
      if (metric() === null || metric() === before) return requestAnimationFrame(check);
      requestAnimationFrame(() => resolve(performance.now() - start));
    };
    check();
  });

buildPages();
const { server, origin } = await serveDist();
const browser = await launchBrowser();
const opening = [];
const switching = [];
for (let run = 0; run < runs; run += 1) {
  const page = await openPage(browser, origin, seed);
  await page.waitForFunction(() => document.querySelector(".item-list .item-row") !== null);
  opening.push(await page.evaluate(timePress, '[aria-label^="Insights "]'));
  switching.push(await page.evaluate(timePress, ".insights-range button:last-child"));
  await page.context().close();
}
await browser.close();
server.close();

const round = (value) => Math.round(value);
const report = (name, values) =>
  console.log(
    `insights_${count}_${name}_ms median=${round(median(values))} runs=${runs} each=${values.map(round).join(",")}`,
  );
report("open", opening);
report("range_switch", switching);
