// Browser tests of the Insights view against the fake host.
import assert from "node:assert/strict";
import { join } from "node:path";
import { openPage, screenshotDir } from "./harness.mjs";

const day = 86_400_000;
const ago = (days) => new Date(Date.now() - days * day).toISOString();
const names = ["Harbour", "Crane", "Ledger", "Atlas", "Beacon", "Quarry", "ملاحظات الاجتماع الأسبوعي"];
const seed = {
  spaces: names.map((name, index) => ({ id: `space_${index}`, name })),
  items: [
    ...names.flatMap((_, index) =>
      Array.from({ length: 7 - index }, (__, n) => ({
        body: `Harbour crane inspection ${n} 東京タワー`,
        spaceId: `space_${index}`,
        createdAt: ago(n + index),
      })),
    ),
    { body: "Why is the ledger late?", queueId: "questions", createdAt: ago(20) },
    { body: "Old archive note", createdAt: ago(200) },
    { body: "Thrown away", status: "deleted", deletedAt: ago(1), createdAt: ago(3) },
  ],
};

export const tests = [];
const test = (name, run) => tests.push({ name, run });
const status = (page) => page.locator(".window-title-block p");
const view = (page) => page.getByRole("region", { name: "Insights", exact: true });

test("Insights: totals, rhythm, Spaces with Other spaces, signals; a failed reload keeps the view", async (browser, origin) => {
  const page = await openPage(browser, origin, seed);
  const total = seed.items.length;
  await page.getByLabel(`Insights ${total}`).focus();
  await page.keyboard.press("Enter");
  const panel = view(page);
  await panel.getByText(`${total - 1} captured`).waitFor();
  await panel.getByText("1 in trash").waitFor();
  assert.equal(await panel.locator(".insights-bar-slot").count(), 30);
  await page.screenshot({ path: join(screenshotDir, "insights-30d.png"), fullPage: true });
  // The view reads the store's aggregate, never a whole list.
  const commands = await page.evaluate(() => window.__QUENVALE_HOST__.calls.map((call) => call.cmd));
  assert.ok(commands.includes("get_insights"));
  assert.ok(!commands.includes("list_items"), "no whole list is read");
  await panel.getByText("8 active", { exact: true }).waitFor();
  await panel.getByText(/^3 spaces · 5 captured/).waitFor();
  await panel.getByRole("img", { name: "Harbour share 23%" }).waitFor();

  await panel.getByRole("button", { name: "All time" }).click();
  await panel.getByText(`${total} captured`).waitFor();
  await panel.getByText("Weekly", { exact: false }).waitFor();
  await panel.getByRole("button", { name: "Reveal local signals" }).click();
  const keywords = panel.getByRole("list", { name: "Local keywords" });
  for (const term of ["harbour", "crane", "inspection", "東京タワー"])
    await keywords.getByText(term, { exact: true }).waitFor();
  assert.equal(await panel.getByRole("list", { name: "Sample captures" }).getByRole("listitem").count(), 2);
  const overflowing = await page.evaluate(() =>
    [...document.querySelectorAll(".insights-panel, .insights-card, .insights-space-row, .insights-sample")]
      .filter((node) => node.scrollWidth > node.clientWidth + 1)
      .map((node) => node.className),
  );
  assert.deepEqual(overflowing, []);
  await page.screenshot({ path: join(screenshotDir, "insights.png"), fullPage: true });

  await page.evaluate(() => {
    window.__QUENVALE_HOST__.failures.list_spaces = "database is locked";
    window.__QUENVALE_HOST__.emit("quenvale://items-changed", null);
  });
  await status(page).filter({ hasText: "Insights unavailable" }).waitFor();
  await panel.getByText(`${total} captured`).waitFor();
  // A malformed answer is a failure too.
  await page.evaluate(() => {
    delete window.__QUENVALE_HOST__.failures.list_spaces;
    window.__QUENVALE_HOST__.answers.list_spaces = { not: "a list" };
    window.__QUENVALE_HOST__.emit("quenvale://items-changed", null);
  });
  await page.waitForFunction(() => window.__QUENVALE_HOST__.calls.filter((c) => c.cmd === "list_spaces").length >= 4);
  await panel.getByText(`${total} captured`).waitFor();
  assert.equal(await status(page).textContent(), "Insights unavailable");
  await page.context().close();
});

test("Insights: an empty store reads its empty texts", async (browser, origin) => {
  const page = await openPage(browser, origin, {});
  await page.getByLabel("Insights 0").click();
  const panel = view(page);
  await panel.getByText("0 captured").waitFor();
  await panel.getByText("No captures in this range.").waitFor();
  await panel.getByText("No open captures").waitFor();
  await panel.getByRole("button", { name: "Reveal local signals" }).click();
  await panel.getByText("No repeated keywords yet.").waitFor();
  await panel.getByText("No active captures in this range.").waitFor();
  await page.screenshot({ path: join(screenshotDir, "insights-empty.png") });
  await page.context().close();
});
