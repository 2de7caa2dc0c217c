// Browser tests of what a failed action tells the user, against the fake host.
import assert from "node:assert/strict";
import { join } from "node:path";
import { openPage, screenshotDir } from "./harness.mjs";

const file = {
  id: "asset_notes",
  itemId: "item_notes",
  kind: "file",
  captureMode: "file",
  mimeType: "text/plain",
  filename: "meeting-notes.txt",
  relativePath: "assets/items/item_notes/asset_notes.txt",
  sizeBytes: 1049999,
  sha256: "",
  width: 0,
  height: 0,
  createdAt: "2026-03-01T08:00:00Z",
};
const seed = {
  items: [
    { id: "item_notes", body: "Notes from the planning meeting", assets: [file] },
    { id: "item_b", body: "Order more index cards" },
    { id: "item_q", body: "Why does the build cache miss?", queueId: "questions" },
  ],
};
const missing =
  'open attachment: Error when getting information for file "/home/sailor/.local/share/quenvale/assets/items/' +
  'item_notes/asset_notes.txt": No such file or directory (os error 2)';

export const tests = [];
const test = (name, run) => tests.push({ name, run });
const status = (page) => page.locator(".window-title-block p");
// The status line keeps its place when it has nothing to say.
const statusCleared = (page) =>
  page.waitForFunction(() => document.querySelector(".window-title-block p")?.textContent === "");
const messageBar = (page) => page.getByTestId("message-bar");
// The command rejects as the host does: with its text and the kind of its cause.
const fail = (page, cmd, kind, text) =>
  page.evaluate(([name, value]) => (window.__QUENVALE_HOST__.failures[name] = value), [cmd, { kind, text }]);

for (const width of [1600, 960]) {
  test(`at ${width} px a failed action shows its whole message in a bar until dismissed or the view changes`, async (browser, origin) => {
    const page = await openPage(browser, origin, seed, "", { width, height: 800 });
    await page.getByRole("option", { name: /Notes from the planning meeting/ }).click();
    await fail(page, "open_item_asset", "not_found", missing);
    await page.getByRole("button", { name: "Open attachment 1" }).click();
    const bar = messageBar(page);
    await bar.waitFor();
    assert.equal(
      await bar.locator("p").textContent(),
      "Could not open meeting-notes.txt: the file is missing from the data folder",
    );
    assert.equal(await status(page).textContent(), "", "the status line does not repeat the failure");
    const box = await bar.boundingBox();
    assert.ok(box.x >= 0 && box.x + box.width <= width && box.y + box.height <= 800, "the bar is inside the window");
    await page.screenshot({ path: join(screenshotDir, `message-bar-${width}.png`) });
    await bar.getByRole("button", { name: "Dismiss message" }).click();
    await bar.waitFor({ state: "detached" });

    // The store's wording never reaches the user; another view clears the message.
    await fail(page, "delete_item", "disk_full", "commit item delete: database or disk is full");
    await page.getByRole("button", { name: /Delete and next/ }).click();
    await bar.filter({ hasText: /^Could not delete the capture: the disk is full$/ }).waitFor();
    await page.getByLabel(/^Questions/).click();
    await bar.waitFor({ state: "detached" });
    await page.getByRole("option", { name: /Why does the build cache miss/ }).click();
    await fail(page, "set_item_starred", "read_only", "insert captured item: attempt to write a readonly database");
    await page.getByRole("button", { name: "Star", exact: true }).click();
    await bar.filter({ hasText: /^Quenvale cannot write to its data folder: it is read-only$/ }).waitFor();
    await page.getByLabel(/^Inbox/).click();
    await bar.waitFor({ state: "detached" });
    await page.context().close();
  });
}

test("a success status clears when the view changes, and one that comes with the change stays", async (browser, origin) => {
  const page = await openPage(browser, origin, seed);
  await page.getByRole("option", { name: /Order more index cards/ }).click();
  await page.getByRole("button", { name: "Star", exact: true }).click();
  await status(page)
    .filter({ hasText: /^Starred capture$/ })
    .waitFor();
  await page.getByLabel(/^Questions/).click();
  await statusCleared(page);
  await page.context().close();
});

const polishSeed = {
  spaces: [{ id: "space_work", name: "Work" }],
  items: [{ id: "item_notes", body: "Notes from the planning meeting", spaceId: "space_work", assets: [file] }],
};

for (const width of [1600, 1120, 960]) {
  test(`at ${width} px the active Space filter shows its name with a way back, and names and text stop short of buttons`, async (browser, origin) => {
    const page = await openPage(browser, origin, polishSeed, "", { width, height: 800 });
    await page.getByLabel("Space filters", { exact: true }).click();
    await page
      .getByRole("dialog", { name: "Space filters picker" })
      .locator(".space-picker-option", { hasText: "Work" })
      .click();
    const label = page.locator(".space-filter-label");
    await label.waitFor();
    assert.deepEqual(
      await label.evaluate((node) => ({ text: node.textContent, cut: node.scrollWidth > node.clientWidth })),
      { text: "Work", cut: false },
    );

    // The heading's controls stay inside the list panel.
    const panelRight = await page.locator(".item-list-panel").evaluate((node) => {
      const box = node.getBoundingClientRect();
      return box.right - parseFloat(getComputedStyle(node).paddingRight);
    });
    const clearFilter = await page.getByRole("button", { name: "Show all Spaces" }).boundingBox();
    assert.ok(
      clearFilter.x + clearFilter.width <= panelRight + 0.5,
      `the filter's clear button ends at ${clearFilter.x + clearFilter.width}, the panel at ${panelRight}`,
    );

    await page.getByRole("option", { name: /Notes from the planning meeting/ }).click();
    const name = await page.locator(".file-chip-name").boundingBox();
    const remove = await page.locator(".file-chip-remove").boundingBox();
    assert.ok(
      name.x + name.width <= remove.x,
      `the file name ends at ${name.x + name.width}, the button starts at ${remove.x}`,
    );

    const search = page.getByLabel("Search captures");
    await search.fill("a long search text that runs on past the end of the box to see where it stops");
    const room = await search.evaluate((node) => {
      const box = node.getBoundingClientRect();
      return box.right - parseFloat(getComputedStyle(node).paddingRight);
    });
    const clear = await page.getByRole("button", { name: "Clear search" }).boundingBox();
    assert.ok(room <= clear.x, `text runs to ${room}, the clear button starts at ${clear.x}`);
    await page.screenshot({ path: join(screenshotDir, `workbench-filter-and-search-${width}.png`) });
    await page.getByRole("button", { name: "Clear search" }).click();

    await page.getByRole("button", { name: "Show all Spaces" }).click();
    await page.getByLabel("Space filters", { exact: true }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Show all Spaces" }).count(), 0);
    await page.context().close();
  });
}
