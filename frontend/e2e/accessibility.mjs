// axe-core over every view of both pages against the fake host: any rule it
// finds broken fails the run, with the rule, its nodes and axe's advice.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { openPage } from "./harness.mjs";

const axeSource = createRequire(import.meta.url).resolve("axe-core/axe.min.js");

export const tests = [];
const test = (name, run) => tests.push({ name, run });

// Counts past a thousand, a Space Type, a starred item and a question, so the
// grouped numbers, the pills and the marks all show.
const seed = {
  spaces: [
    { id: "space_alpha", name: "Alpha", spaceTypeId: "space_type_engineering" },
    { id: "space_beta", name: "Beta" },
  ],
  pinnedSpaceIds: ["space_alpha"],
  items: [
    ...Array.from({ length: 1205 }, (_, index) => ({
      id: `a11y_${index}`,
      body: `Accessible capture ${index}`,
      spaceId: index % 2 ? "space_alpha" : "space_beta",
      starredAt: index === 1 ? "2026-03-01T09:00:00Z" : null,
    })),
    { id: "a11y_q", body: "Why does the build cache miss?", queueId: "questions" },
    { id: "a11y_old", body: "Old", status: "deleted", deletedAt: "2026-03-01T00:00:00Z" },
  ],
};

async function violations(page, where) {
  await page.addScriptTag({ path: axeSource });
  const found = await page.evaluate(async () => {
    // eslint-disable-next-line no-undef -- the script tag above defines it
    const result = await axe.run(document, { resultTypes: ["violations"] });
    return result.violations.map((rule) => ({
      rule: rule.id,
      impact: rule.impact,
      help: rule.help,
      nodes: rule.nodes.map((node) => `${node.target.join(" ")}: ${node.failureSummary}`),
    }));
  });
  return found.map((rule) => ({ where, ...rule }));
}

test("axe-core finds no violation on the workbench, Settings, Insights, Manage Spaces and quick capture", async (browser, origin) => {
  const page = await openPage(browser, origin, seed);
  await page.getByLabel("Inbox 1,205").waitFor();
  await page.locator(".item-list .item-row.selected").waitFor();
  const found = [...(await violations(page, "workbench, Inbox"))];

  await page.getByLabel("Starred 1").click();
  await page.locator(".current-item-body", { hasText: "Accessible capture 1" }).waitFor();
  found.push(...(await violations(page, "workbench, Starred")));

  await page.getByLabel("Trash 1").click();
  await page.locator(".current-item-body", { hasText: "Old" }).waitFor();
  found.push(...(await violations(page, "workbench, Trash")));

  await page.getByLabel("Inbox 1,205").click();
  await page.getByLabel("Search captures").fill("capture 12");
  await page.locator(".search-result-row").first().waitFor();
  found.push(...(await violations(page, "workbench, search results")));
  await page.getByLabel("Clear search").click();

  await page.getByLabel(/^Space filters/).click();
  await page.getByRole("dialog", { name: "Space filters picker" }).waitFor();
  found.push(...(await violations(page, "Space filter picker")));
  await page.getByRole("button", { name: "Manage Spaces" }).click();
  const spaces = page.getByRole("dialog", { name: "Manage Spaces" });
  await spaces.waitFor();
  found.push(...(await violations(page, "Manage Spaces")));
  await page.keyboard.press("Escape");
  await spaces.waitFor({ state: "detached" });

  await page.getByLabel("Insights 1,207").click();
  await page
    .getByRole("region", { name: "Insights", exact: true })
    .getByText(/captured/)
    .first()
    .waitFor();
  found.push(...(await violations(page, "Insights")));

  await page.locator(".system-chrome-button").click();
  await page.getByRole("region", { name: "System summary" }).waitFor();
  found.push(...(await violations(page, "system menu")));
  await page.getByRole("region", { name: "System summary" }).getByRole("button", { name: "Open Settings" }).click();
  await page.getByRole("region", { name: "System settings" }).waitFor();
  found.push(...(await violations(page, "Settings")));
  await page.context().close();

  // At 900 px or less the rail shows icons and counts, its names kept for a screen reader.
  const narrow = await openPage(browser, origin, seed, "", { width: 760, height: 600 });
  await narrow.getByLabel("Inbox 1,205").waitFor();
  await narrow.locator(".item-list .item-row.selected").waitFor();
  found.push(...(await violations(narrow, "workbench, 760 px wide")));
  await narrow.context().close();

  const capture = await openPage(browser, origin, { ...seed, label: "quick-capture" }, "#/quick-capture", {
    width: 640,
    height: 280,
  });
  await capture.getByRole("textbox").first().waitFor();
  await capture.keyboard.type("A thought");
  found.push(...(await violations(capture, "quick capture")));
  await capture.getByLabel("Space: General").click();
  await capture.getByRole("dialog", { name: "Space switcher" }).waitFor();
  found.push(...(await violations(capture, "quick capture, Space switcher")));
  await capture.context().close();

  assert.deepEqual(found, [], JSON.stringify(found, null, 2));
});
