// Insights for 10,000 captures over two years and twenty Spaces, against the
// fake host in Debian's Chromium: from the rail's Insights press to the frame
// that paints the view (the aggregate load, the computation and the
// drawing), the same press with the aggregate read ahead (the page's own
// work: the fake host computes the aggregate in the page's thread, where the
// program's store does it natively), and a range switch (computation and
// drawing only). Times are taken inside the page; prints medians, asserts
// nothing.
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
// metric has changed from what it read before the press and the load is over.
const timePress = (selector) =>
  new Promise((resolve) => {
    const metric = () => document.querySelector(".insights-metric strong")?.textContent ?? null;
    const loading = () => document.querySelector('[aria-label="Loading insights"]') !== null;
    const before = metric();
    const start = performance.now();
    document.querySelector(selector).click();
    const check = () => {
      if (metric() === null || metric() === before || loading()) return requestAnimationFrame(check);
      requestAnimationFrame(() => resolve(performance.now() - start));
    };
    check();
  });

buildPages();
const { server, origin } = await serveDist();
const browser = await launchBrowser();
const opening = [];
const openingAnswered = [];
const switching = [];

// Reads the aggregate once and has the fake host answer it as it stands.
const prepareAnswer = async () => {
  const host = window.__QUENVALE_HOST__;
  host.answers.get_insights = await host.invoke("get_insights", { now: Date.now() });
};
for (let run = 0; run < runs; run += 1) {
  const page = await openPage(browser, origin, seed);
  await page.waitForFunction(() => document.querySelector(".item-list .item-row") !== null);
  opening.push(await page.evaluate(timePress, '[aria-label^="Insights "]'));
  switching.push(await page.evaluate(timePress, ".insights-range button:last-child"));
  await page.context().close();

  const answered = await openPage(browser, origin, seed);
  await answered.waitForFunction(() => document.querySelector(".item-list .item-row") !== null);
  await answered.evaluate(prepareAnswer);
  openingAnswered.push(await answered.evaluate(timePress, '[aria-label^="Insights "]'));
  await answered.context().close();
}
await browser.close();
server.close();

const round = (value) => Math.round(value);
const report = (name, values) =>
  console.log(
    `insights_${count}_${name}_ms median=${round(median(values))} runs=${runs} each=${values.map(round).join(",")}`,
  );
report("open", opening);
report("open_answered", openingAnswered);
report("range_switch", switching);
