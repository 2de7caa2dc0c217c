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
const messageBar = (page) => page.getByTestId("message-bar");
const fail = (page, cmd, text) =>
  page.evaluate(([name, value]) => (window.__QUENVALE_HOST__.failures[name] = value), [cmd, text]);

for (const width of [1600, 960]) {
  test(`at ${width} px a failed action shows its whole message in a bar until dismissed or the view changes`, async (browser, origin) => {
    const page = await openPage(browser, origin, seed, "", { width, height: 800 });
    await page.getByRole("option", { name: /Notes from the planning meeting/ }).click();
    await fail(page, "open_item_asset", missing);
    await page.getByRole("button", { name: "Open attachment 1" }).click();
    const bar = messageBar(page);
    await bar.waitFor();
    assert.equal(
      await bar.locator("p").textContent(),
      "Could not open meeting-notes.txt: the file is missing from the data folder",
    );
    assert.equal(await status(page).count(), 0, "the status line does not repeat the failure");
    const box = await bar.boundingBox();
    assert.ok(box.x >= 0 && box.x + box.width <= width && box.y + box.height <= 800, "the bar is inside the window");
    await page.screenshot({ path: join(screenshotDir, `message-bar-${width}.png`) });
    await bar.getByRole("button", { name: "Dismiss message" }).click();
    await bar.waitFor({ state: "detached" });

    // The store's wording never reaches the user; another view clears the message.
    await fail(page, "delete_item", "commit item delete: database or disk is full");
    await page.getByRole("button", { name: /Delete and next/ }).click();
    await bar.filter({ hasText: /^Could not delete the capture: the disk is full$/ }).waitFor();
    await page.getByLabel(/^Questions/).click();
    await bar.waitFor({ state: "detached" });
    await page.getByRole("option", { name: /Why does the build cache miss/ }).click();
    await fail(page, "set_item_starred", "insert captured item: attempt to write a readonly database");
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
  await status(page).waitFor({ state: "detached" });
  await page.context().close();
});
