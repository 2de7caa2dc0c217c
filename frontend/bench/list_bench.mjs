// First render of a 10,000-item Inbox and selecting an item, against the
// fake host in Debian's Chromium. Prints medians; asserts nothing.
import { buildPages, launchBrowser, openPage, serveDist } from "../e2e/harness.mjs";

const runs = Number(process.env.BENCH_RUNS ?? 5);
const items = Array.from({ length: 10_000 }, (_, index) => ({ id: `item_${index}`, body: `Capture number ${index} with a little text` }));
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

buildPages();
const { server, origin } = await serveDist();
const browser = await launchBrowser();
const firstRender = [];
const selecting = [];
for (let run = 0; run < runs; run += 1) {
  const started = Date.now();
  const page = await openPage(browser, origin, { items });
  await page.getByLabel("Inbox 10000").waitFor({ timeout: 120_000 });
  await page.locator(".item-list .item-row").nth(9_999).waitFor({ state: "attached", timeout: 120_000 });
  firstRender.push(Date.now() - started);
  const row = page.locator(".item-list .item-row").nth(5_000);
  await row.scrollIntoViewIfNeeded();
  const clicked = Date.now();
  await row.click();
  await page.locator(".current-item-body", { hasText: "Capture number 5000 " }).waitFor();
  selecting.push(Date.now() - clicked);
  await page.context().close();
}
console.log(`inbox_10000_first_render_ms median=${median(firstRender)} runs=${runs}`);
console.log(`inbox_10000_select_item_ms median=${median(selecting)} runs=${runs}`);
await browser.close();
server.close();
