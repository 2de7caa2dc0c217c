// Browser tests of the Space management dialog against the fake host.
import assert from "node:assert/strict";
import { join } from "node:path";
import { openPage, screenshotDir } from "./harness.mjs";

const long = "Quarterly planning notes for the regional harbour authority and its partners";
const seed = {
  spaces: [
    { id: "space_alpha", name: "Alpha", spaceTypeId: "space_type_engineering" },
    { id: "space_beta", name: "Beta" },
    { id: "space_long", name: `${long} 0123`.slice(0, 80) },
    { id: "space_rtl", name: "ملاحظات الاجتماع الأسبوعي مع فريق التصميم والتطوير في المكتب الرئيسي" },
    { id: "space_cjk", name: "会議メモ🚀デザインチームと開発チームの週次定例会議の議事録と次のステップ" },
  ],
  pinnedSpaceIds: ["space_alpha"],
  items: [
    { id: "item_a", body: "Call the framer", spaceId: "space_alpha" },
    { id: "item_b", body: "Order index cards", spaceId: "space_beta" },
  ],
};

export const tests = [];
const test = (name, run) => tests.push({ name, run });
const status = (page) => page.locator(".window-title-block p");
const dialog = (page) => page.getByRole("dialog", { name: "Manage Spaces" });
// A refusal must show inside the dialog, on top and in view, not only on the
// status line behind the backdrop.
async function assertDialogAlert(page, text) {
  const alert = dialog(page).getByRole("alert").filter({ hasText: text });
  await alert.waitFor();
  const shown = await alert.evaluate((node) => {
    const box = node.getBoundingClientRect();
    const top = document.elementFromPoint(box.left + 4, box.top + box.height / 2);
    return { onTop: node.contains(top), inView: box.top >= 0 && box.bottom <= window.innerHeight };
  });
  assert.deepEqual(shown, { onTop: true, inView: true }, text);
}
const focusedLabel = (page) =>
  page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent);

// Opens the dialog from the filter picker with the keyboard only.
async function openByKeyboard(page) {
  await page.getByLabel(/^Space filters/).focus();
  await page.keyboard.press("Enter");
  await page.getByRole("dialog", { name: "Space filters picker" }).waitFor();
  await page.getByRole("button", { name: "Manage Spaces" }).focus();
  await page.keyboard.press("Enter");
  await dialog(page).waitFor();
}

// Every row and heading of the dialog stays inside its box.
async function assertNoOverflow(page) {
  const overflowing = await page.evaluate(() =>
    [
      ...document.querySelectorAll(
        ".space-management-dialog, .space-management-list, .space-management-detail, .space-management-space-row, .space-shortcut-slot-row",
      ),
    ]
      .filter((node) => node.scrollWidth > node.clientWidth + 1)
      .map((node) => node.className),
  );
  assert.deepEqual(overflowing, []);
}

test("Space dialog: keyboard open, detail defaults, create with a failure first, focus returns", async (browser, origin) => {
  const page = await openPage(browser, origin, seed);
  await page.getByLabel("Inbox 2").waitFor();
  await openByKeyboard(page);
  const box = dialog(page);
  // No filter: the first active Space that is not the system Space.
  await box.getByRole("heading", { name: "Alpha" }).waitFor();
  await box.getByRole("button", { name: "Rename Alpha" }).waitFor();
  await box.getByRole("button", { name: "General", exact: true }).click();
  for (const label of ["Rename General", "Archive General"])
    assert.equal(await box.getByRole("button", { name: label }).isDisabled(), true, label);
  assert.equal(await box.getByLabel("Space Type for General").isDisabled(), true);
  await assertNoOverflow(page);
  await page.screenshot({ path: join(screenshotDir, "space-management-spaces.png") });

  await box.getByRole("button", { name: "New Space", exact: true }).click();
  const name = box.getByLabel("New Space", { exact: true });
  assert.equal(await focusedLabel(page), "New Space");
  await name.fill("   ");
  const save = box.getByRole("button", { name: "Save", exact: true });
  assert.equal(await save.isDisabled(), true);
  // A disabled Save says why.
  assert.equal(
    await save.evaluate((node) => document.getElementById(node.getAttribute("aria-describedby"))?.textContent),
    "Type a name to save the Space.",
  );
  await name.fill("alpha");
  await page.keyboard.press("Enter");
  await status(page).filter({ hasText: "space name already exists" }).waitFor();
  await assertDialogAlert(page, /^Space name already exists$/);
  await page.screenshot({ path: join(screenshotDir, "space-management-create-refused.png") });
  assert.equal(await name.inputValue(), "alpha", "a failed create keeps the typed name");
  await name.fill("Gamma");
  await box.getByLabel("New Space Type").selectOption({ label: "Personal" });
  await page.screenshot({ path: join(screenshotDir, "space-management-create.png") });
  await page.keyboard.press("Enter");
  await box.waitFor({ state: "detached" });
  await status(page).filter({ hasText: "Created Space Gamma" }).waitFor();
  // The workbench keeps its view rather than showing the new, empty Space.
  await page.getByLabel("Space filters", { exact: true }).waitFor();
  await page.getByLabel("Inbox 2").waitFor();
  await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label")?.startsWith("Space filters"));
  await page.context().close();
});

test("Space dialog: rename, retype, archive the filtered Space, restore; Escape closes from a rename form", async (browser, origin) => {
  const page = await openPage(browser, origin, seed);
  await page.getByLabel("Inbox 2").waitFor();
  await page.getByLabel("Space filters", { exact: true }).click();
  await page.getByRole("dialog", { name: "Space filters picker" }).getByRole("button", { name: "Beta" }).click();
  await page.getByLabel("Space filters: Beta").waitFor();
  await openByKeyboard(page);
  const box = dialog(page);
  // Filtered to Beta: its detail is shown.
  await box.getByRole("heading", { name: "Beta" }).waitFor();
  await box.getByLabel("Space Type for Beta").selectOption({ label: "Engineering" });
  await status(page).filter({ hasText: "Updated Space Type for Beta" }).waitFor();
  await box.getByRole("button", { name: "Rename Beta" }).click();
  await box.getByLabel("Space name for Beta").fill("ALPHA");
  await page.keyboard.press("Enter");
  await assertDialogAlert(page, "space name already exists");
  assert.equal(await box.getByLabel("Space name for Beta").inputValue(), "ALPHA", "a refused rename keeps the form");
  await page.screenshot({ path: join(screenshotDir, "space-management-rename-refused.png") });
  await box.getByLabel("Space name for Beta").fill("Beta two");
  await page.keyboard.press("Enter");
  await status(page).filter({ hasText: "Renamed Space Beta two" }).waitFor();
  await box.getByRole("heading", { name: "Beta two" }).waitFor();
  await box.getByRole("button", { name: "Archive Beta two" }).click();
  await status(page).filter({ hasText: "Archived Space Beta two" }).waitFor();
  await page.getByLabel("Space filters", { exact: true }).waitFor();
  const archivedRow = box.locator(".space-management-space-row.archived", { hasText: "Beta two" });
  await archivedRow.waitFor();
  assert.equal(await box.getByRole("button", { name: "Rename Beta two" }).isDisabled(), true);
  await box.getByRole("button", { name: "Restore Beta two" }).click();
  await status(page).filter({ hasText: "Restored Space Beta two" }).waitFor();
  await box.getByRole("button", { name: "Rename Beta two" }).click();
  await box.getByLabel("Space name for Beta two").waitFor();
  await page.keyboard.press("Escape");
  await box.waitFor({ state: "detached" });
  await page.context().close();
});

test("Space dialog: Space Types create, rename, archive to Other, restore; failures keep the form", async (browser, origin) => {
  const page = await openPage(browser, origin, seed);
  await page.getByLabel("Inbox 2").waitFor();
  await openByKeyboard(page);
  const box = dialog(page);
  await box.getByRole("button", { name: "Types", exact: true }).click();
  await box.getByRole("button", { name: "New Space Type" }).click();
  const name = box.getByLabel("New Space Type name");
  await name.fill("Engineering");
  await page.keyboard.press("Enter");
  await status(page).filter({ hasText: "space type name already exists" }).waitFor();
  assert.equal(await name.inputValue(), "Engineering");
  await name.fill("Research");
  await page.keyboard.press("Enter");
  await status(page).filter({ hasText: "Created Space Type Research" }).waitFor();
  await box.getByRole("heading", { name: "Research" }).waitFor();
  await box.getByText("Spaces in this type move to Other.").waitFor();
  await box.getByRole("button", { name: "Rename Research" }).click();
  await box.getByLabel("Space Type name for Research").fill("Studies");
  await page.keyboard.press("Enter");
  await status(page).filter({ hasText: "Renamed Space Type Studies" }).waitFor();
  // System types are locked.
  await box.getByRole("button", { name: "Engineering", exact: true }).click();
  await box.getByText("System", { exact: true }).waitFor();
  assert.equal(await box.getByRole("button", { name: "Archive Engineering" }).isDisabled(), true);
  await box.getByRole("button", { name: "Studies", exact: true }).click();
  await box.getByRole("button", { name: "Archive Studies" }).click();
  await status(page).filter({ hasText: "Archived Space Type Studies" }).waitFor();
  await box.getByRole("button", { name: "Restore Studies" }).click();
  await status(page).filter({ hasText: "Restored Space Type Studies" }).waitFor();
  await page.screenshot({ path: join(screenshotDir, "space-management-types.png") });
  // A press on the backdrop closes the dialog; one on the dialog does not.
  await box.click({ position: { x: 30, y: 30 } });
  await box.waitFor();
  await page.mouse.click(5, 300);
  await box.waitFor({ state: "detached" });
  await page.context().close();
});

test("Space dialog: shortcut slots keep a Space in one slot, a failed write is read back, the slot key selects", async (browser, origin) => {
  const page = await openPage(browser, origin, seed);
  await page.getByLabel("Inbox 2").waitFor();
  await openByKeyboard(page);
  const box = dialog(page);
  await box.getByRole("button", { name: "Shortcuts", exact: true }).click();
  assert.equal(await box.getByLabel("Slot 1 Space").inputValue(), "space_alpha");
  await box.getByLabel("Slot 3 Space").selectOption("space_alpha");
  await status(page).filter({ hasText: "Space pinned to slot 3" }).waitFor();
  assert.equal(await box.getByLabel("Slot 1 Space").inputValue(), "");
  assert.equal(await box.getByRole("button", { name: "Clear Slot 1" }).isDisabled(), true);
  await box.getByLabel("Slot 9 Space").selectOption("space_cjk");
  await status(page).filter({ hasText: "Space pinned to slot 9" }).waitFor();
  await assertNoOverflow(page);
  await page.screenshot({ path: join(screenshotDir, "space-management-shortcuts.png") });
  await box.getByRole("button", { name: "Clear Slot 9" }).click();
  await status(page).filter({ hasText: "Space shortcut slot 9 cleared" }).waitFor();

  await page.evaluate(() => (window.__QUENVALE_HOST__.failures.set_capture_preferences = "write capture preferences"));
  await box.getByLabel("Slot 2 Space").selectOption("space_beta");
  await status(page).filter({ hasText: "write capture preferences" }).waitFor();
  await page.waitForFunction(() => document.querySelector('[aria-label="Slot 2 Space"]').value === "");
  await page.keyboard.press("Escape");
  await box.waitFor({ state: "detached" });
  await page
    .locator(".item-list")
    .click({ position: { x: 5, y: 5 } })
    .catch(() => undefined);
  await page.keyboard.press("Control+3");
  await status(page).filter({ hasText: "Space: Alpha" }).waitFor();
  await page.context().close();
});

test("Space dialog: narrow window stacks the list above the detail", async (browser, origin) => {
  const page = await openPage(browser, origin, seed, "", { width: 620, height: 700 });
  await page.getByLabel("Inbox 2").waitFor();
  await openByKeyboard(page);
  await assertNoOverflow(page);
  const list = await page.locator(".space-management-list").boundingBox();
  const detail = await page.locator(".space-management-detail").boundingBox();
  assert.ok(detail.y >= list.y + list.height - 1, "the detail sits below the list");
  await page.screenshot({ path: join(screenshotDir, "space-management-narrow.png") });
  await page.context().close();
});
