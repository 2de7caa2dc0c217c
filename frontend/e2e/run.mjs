// Browser tests of the workbench and quick-capture pages against the fake host.
import assert from "node:assert/strict";
import { join } from "node:path";
import { buildPages, launchBrowser, openPage, screenshotDir, serveDist } from "./harness.mjs";
import { tests as accessibilityTests } from "./accessibility.mjs";
import { tests as feedbackTests } from "./feedback.mjs";
import { tests as insightsTests } from "./insights.mjs";
import { tests as layoutTests } from "./layouts.mjs";
import { tests as messageTests } from "./messages.mjs";
import { tests as serviceTests } from "./services.mjs";
import { tests as settingsTests } from "./settings.mjs";
import { tests as spaceTests } from "./spaces.mjs";

const image = {
  id: "asset_img",
  itemId: "item_b",
  kind: "image",
  captureMode: "paste",
  mimeType: "image/png",
  filename: "shot.png",
  relativePath: "assets/items/item_b/asset_img.png",
  sizeBytes: 68,
  sha256: "",
  width: 2,
  height: 2,
  createdAt: "2026-03-01T08:00:00Z",
};
const seed = {
  spaces: [
    { id: "space_alpha", name: "Alpha", spaceTypeId: "space_type_engineering" },
    { id: "space_beta", name: "Beta" },
  ],
  pinnedSpaceIds: ["space_alpha"],
  items: [
    { id: "item_a", body: "Call the framer about the print", spaceId: "space_alpha" },
    {
      id: "item_b",
      body: "Whiteboard photo from the planning session",
      spaceId: "space_alpha",
      assets: [image],
      starredAt: "2026-03-01T09:00:00Z",
    },
    { id: "item_c", body: "Order more index cards", spaceId: "space_beta" },
    { id: "item_q", body: "Why does the build cache miss?", queueId: "questions" },
  ],
};

const tests = [];
const test = (name, run) => tests.push({ name, run });
const status = (page) => page.locator(".window-title-block p");
const calls = (page, cmd) =>
  page.evaluate((name) => window.__QUENVALE_HOST__.calls.filter((c) => c.cmd === name).map((c) => c.args), cmd);
const rowBodies = (page) => page.locator(".item-list .item-row .item-row-body").allTextContents();
// The list holds loaded pages: each scroll to its end waits for the next page
// (the list grows) or for the row wanted, until that row shows.
async function scrollListTo(page, text) {
  const list = page.locator(".item-list");
  const row = page.locator(".item-list .item-row").filter({ hasText: text });
  for (let turn = 0; turn < 20 && !(await row.count()); turn += 1) {
    const height = await list.evaluate((node) => {
      node.scrollTop = node.scrollHeight;
      return node.scrollHeight;
    });
    await page.waitForFunction(
      ([before, wanted]) =>
        document.querySelector(".item-list").scrollHeight > before ||
        [...document.querySelectorAll(".item-list .item-row")].some((node) => node.textContent.includes(wanted)),
      [height, text],
    );
  }
  await row.waitFor();
}

test("rail counts, current item with an image, and the Space filter picker", async (browser, origin) => {
  const page = await openPage(browser, origin, seed);
  await page.getByLabel("Inbox 3").waitFor();
  await page.getByLabel("Questions 1").waitFor();
  await page.getByLabel("Starred 1").waitFor();
  await page.getByLabel("Insights 4").waitFor();
  await page.getByRole("option", { name: /Whiteboard photo/ }).click();
  await page.getByRole("img", { name: "Attachment 1" }).waitFor();
  await page.screenshot({ path: join(screenshotDir, "workbench-current-item.png") });
  // A starred row with an attachment keeps its Space pill compact, on the first line.
  const starredRow = page.locator('.item-row[data-item-id="item_b"]');
  const pill = await starredRow.locator(".item-row-space").boundingBox();
  const kind = await starredRow.locator(".item-row-kind").boundingBox();
  const plainPill = await page.locator('.item-row[data-item-id="item_a"] .item-row-space').boundingBox();
  assert.ok(
    Math.abs(pill.y + pill.height / 2 - (kind.y + kind.height / 2)) < 3,
    "the Space pill shares the kind label's line",
  );
  assert.ok(
    Math.abs(pill.width - plainPill.width) < 1 && Math.abs(pill.x - plainPill.x) < 1,
    "the Space pill matches the other rows' pills",
  );
  await page.getByRole("button", { name: "Open attachment 1" }).click();
  await page.getByRole("dialog", { name: "Image preview" }).waitFor();
  await page.keyboard.press("Escape");
  await page.getByRole("dialog", { name: "Image preview" }).waitFor({ state: "detached" });

  await page.getByLabel("Space filters", { exact: true }).click();
  const picker = page.getByRole("dialog", { name: "Space filters picker" });
  await picker.waitFor();
  await picker.getByText("Slot 1").waitFor();
  const box = await picker.boundingBox();
  assert.ok(box.x >= 12 && box.x + box.width <= 1280 - 12, "picker stays inside the window");
  await page.screenshot({ path: join(screenshotDir, "workbench-space-picker.png") });
  await picker.getByRole("button", { name: "Beta" }).click();
  await page.getByLabel("Space filters: Beta").waitFor();
  await page.getByLabel("Inbox 1").waitFor();
  await page.context().close();
});

// The drag library's live region names the drop target after every move.
const dragAnnouncement = (page, text) => page.locator('[id^="DndLiveRegion"]').filter({ hasText: text });

// Picks the row up with the keyboard, moves it one place down and drops it;
// resolves once the new order is saved. An arrow key pressed before the
// library has measured the rows (it announces the row itself as the first
// drop target) or before its key listener is attached (a zero timeout after
// the pick-up) is dropped silently, and Space then drops the row in place.
async function keyboardMoveDown(page, row) {
  const id = await row.getAttribute("data-item-id");
  const next = await row.evaluate((node) => {
    const rows = [...node.parentElement.querySelectorAll(".item-row[data-item-id]")];
    return rows[rows.indexOf(node) + 1].dataset.itemId;
  });
  await row.focus();
  await page.keyboard.press("Space");
  await dragAnnouncement(page, `was moved over droppable area ${id}.`).waitFor({ state: "attached" });
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  await page.keyboard.press("ArrowDown");
  await dragAnnouncement(page, `was moved over droppable area ${next}.`).waitFor({ state: "attached" });
  await page.keyboard.press("Space");
  await status(page).filter({ hasText: "Capture order saved" }).waitFor();
}

// Presses on the row, moves past the sensor's activation distance, drops it
// just below the middle of `target`; resolves once the new order is saved.
async function pointerDrag(page, row, target) {
  const from = await row.boundingBox();
  const to = await target.boundingBox();
  await page.mouse.move(from.x + 40, from.y + from.height / 2);
  await page.mouse.down();
  await page.mouse.move(from.x + 40, from.y + from.height / 2 + 3);
  await page.mouse.move(from.x + 40, to.y + to.height / 2 + 5, { steps: 12 });
  await page.mouse.up();
  await status(page).filter({ hasText: "Capture order saved" }).waitFor();
}

// The list is one Tab stop however long it is: forward Tab goes from the
// search through the list to the item's actions, and the arrow keys move
// within the list, bringing the actions of the row they reach.
test("with 8,000 items Tab reaches the item's actions after one stop in the list", async (browser, origin) => {
  const long = {
    items: Array.from({ length: 8000 }, (_, index) => ({ id: `kb_${index}`, body: `Keyboard capture ${index}` })),
  };
  const page = await openPage(browser, origin, long, "", { width: 1280, height: 800 });
  await page.getByLabel("Inbox 8,000").waitFor();
  await page.locator(".item-list .item-row.selected").waitFor();
  const focused = () =>
    page.evaluate(() => {
      const node = document.activeElement;
      return node?.dataset.itemId ?? node?.getAttribute("aria-label") ?? node?.textContent.trim() ?? "";
    });
  await page.getByLabel("Search captures").focus();
  const stops = [];
  for (let press = 0; press < 12 && !stops.includes("Delete and next"); press += 1) {
    await page.keyboard.press("Tab");
    stops.push(await focused());
  }
  const rows = stops.filter((stop) => stop.startsWith("kb_"));
  assert.deepEqual(rows, ["kb_0"], `the list is one stop: ${stops.join(" | ")}`);
  for (const action of ["Star", "Edit", "Delete and next"]) {
    assert.ok(stops.includes(action), `Tab reaches ${action}: ${stops.join(" | ")}`);
  }

  await page.keyboard.down("Shift");
  while ((await focused()) !== "kb_0") await page.keyboard.press("Tab");
  await page.keyboard.up("Shift");
  for (let press = 0; press < 3; press += 1) await page.keyboard.press("ArrowDown");
  assert.equal(await focused(), "kb_3");
  await page.getByRole("option", { name: /Keyboard capture 3\b/, selected: true }).waitFor();
  // PageDown and PageUp move the focus and the selection by the rows in view;
  // End goes to the view's last row past the loaded pages, Home back to the first.
  const inView = (id) =>
    page.evaluate((wanted) => {
      const list = document.querySelector(".item-list").getBoundingClientRect();
      const row = document.querySelector(`.item-list [data-item-id="${wanted}"]`)?.getBoundingClientRect();
      return Boolean(row) && row.top >= list.top - 1 && row.bottom <= list.bottom + 1;
    }, id);
  const place = (id) =>
    page
      .locator(`.item-list [data-item-id="${id}"]`)
      .evaluate((row) => [row.getAttribute("aria-posinset"), row.getAttribute("aria-setsize")]);
  assert.deepEqual(await place("kb_3"), ["4", "8000"]);
  await page.keyboard.press("PageDown");
  const paged = await focused();
  const step = Number(paged.slice(3)) - 3;
  assert.ok(step >= 4 && step < 20, `PageDown moves by the rows in view, not ${paged}`);
  await page.locator(`.item-list .item-row.selected[data-item-id="${paged}"]`).waitFor();
  assert.equal(await inView(paged), true, "the row PageDown reached is in view");
  await page.keyboard.press("PageDown");
  assert.equal(await focused(), `kb_${3 + 2 * step}`);
  await page.keyboard.press("PageUp");
  assert.equal(await focused(), paged);
  await page.locator(`.item-list .item-row.selected[data-item-id="${paged}"]`).waitFor();

  const forwardBeforeEnd = (await calls(page, "list_items_page")).length;
  await page.keyboard.press("End");
  await page.waitForFunction(() => document.activeElement?.dataset.itemId === "kb_7999");
  await page.locator('.item-list .item-row.selected[data-item-id="kb_7999"]').waitFor();
  await page.locator(".current-item-body", { hasText: /^Keyboard capture 7999$/ }).waitFor();
  assert.equal(await inView("kb_7999"), true, "the last row is in view");
  assert.deepEqual(await place("kb_7999"), ["8000", "8000"]);
  assert.equal((await calls(page, "list_items_page")).length, forwardBeforeEnd, "End reads no page between");
  assert.deepEqual(
    (await calls(page, "list_items_page_before")).map((args) => args.before),
    [null],
    "End reads the view's last page alone",
  );
  assert.ok((await page.locator(".item-list .item-row").count()) < 60, "the list stays virtual");
  await page.keyboard.press("Home");
  assert.equal(await focused(), "kb_0");
  assert.equal(await inView("kb_0"), true, "the first row is in view");
  await page.keyboard.press("End");
  const last = await focused();
  assert.equal(last, "kb_7999");
  await page.locator(`.item-list .item-row.selected[data-item-id="${last}"]`).waitFor();
  // The item's own controls (its Space, Attach file) come before its actions.
  for (let press = 0; press < 4 && (await focused()) !== "Star"; press += 1) await page.keyboard.press("Tab");
  assert.equal(await focused(), "Star");
  await page.keyboard.press("Enter");
  await page.getByLabel("Starred 1").waitFor();
  await page.screenshot({ path: join(screenshotDir, "workbench-keyboard-list.png") });
  await page.context().close();
});

// End loads the view's last page alone; the rows between stay unloaded until
// a key or a scroll reaches them, and every row still says its place.
test("past the rows not loaded: End then Up and PageUp, and a scroll into them", async (browser, origin) => {
  const size = 450;
  const long = {
    items: Array.from({ length: size }, (_, index) => ({ id: `gap_${index}`, body: `Gap capture ${index}` })),
  };
  const page = await openPage(browser, origin, long, "", { width: 1280, height: 800 });
  await page.getByLabel("Inbox 450").waitFor();
  const focused = () => page.evaluate(() => document.activeElement?.dataset.itemId ?? "");
  const number = (id) => Number(id.slice("gap_".length));
  const place = (id) =>
    page
      .locator(`.item-list [data-item-id="${id}"]`)
      .evaluate((row) => [row.getAttribute("aria-posinset"), row.getAttribute("aria-setsize")]);
  const inView = (id) =>
    page.evaluate((wanted) => {
      const list = document.querySelector(".item-list").getBoundingClientRect();
      const row = document.querySelector(`.item-list [data-item-id="${wanted}"]`)?.getBoundingClientRect();
      return Boolean(row) && row.top >= list.top - 1 && row.bottom <= list.bottom + 1;
    }, id);
  const focusedIs = (id) => page.waitForFunction((wanted) => document.activeElement?.dataset.itemId === wanted, id);

  await page.locator('.item-list [data-item-id="gap_0"]').focus();
  await page.keyboard.press("End");
  await focusedIs("gap_449");
  assert.deepEqual(await place("gap_449"), ["450", "450"]);
  await page.keyboard.press("ArrowUp");
  await focusedIs("gap_448");
  assert.deepEqual(await place("gap_448"), ["449", "450"]);
  assert.equal(await inView("gap_448"), true);
  assert.equal(await page.locator('.item-list [data-item-id="gap_220"]').count(), 0, "the rows between are not loaded");

  // PageUp by the rows in view, across where the loaded end began.
  await page.keyboard.press("PageUp");
  const step = 448 - number(await focused());
  assert.ok(step >= 4 && step < 20, `PageUp moves by the rows in view, not ${step}`);
  for (let at = 448 - step; at - step >= 200; at -= step) {
    await page.keyboard.press("PageUp");
    const wanted = `gap_${at - step}`;
    await focusedIs(wanted);
    await page.locator(`.item-list .item-row.selected[data-item-id="${wanted}"]`).waitFor();
    assert.equal(await inView(wanted), true, `${wanted} is in view`);
    assert.deepEqual(await place(wanted), [String(at - step + 1), "450"]);
  }
  assert.deepEqual(
    (await calls(page, "list_items_page_before")).map((args) => args.before?.split(":").at(-1) ?? null),
    [null, "gap_250"],
    "the page before the loaded end was read once, when a key reached it",
  );

  // A fresh list: End, then a scroll up into the rows not loaded loads them.
  await page.reload();
  await page.getByLabel("Inbox 450").waitFor();
  await page.locator('.item-list [data-item-id="gap_0"]').focus();
  await page.keyboard.press("End");
  await focusedIs("gap_449");
  const box = await page.locator(".item-list").boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  const frames = () =>
    page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  for (
    let turn = 0;
    turn < 80 && (await page.locator('.item-list [data-item-id="gap_249"]').count()) === 0;
    turn += 1
  ) {
    await page.mouse.wheel(0, -600);
    await frames();
  }
  await page.locator('.item-list [data-item-id="gap_249"]').waitFor();
  assert.deepEqual(await place("gap_249"), ["250", "450"]);
  await page.context().close();
});

test("a button's tooltip is gone while the popover it opens is shown", async (browser, origin) => {
  const page = await openPage(browser, origin, seed);
  await page.getByLabel("Inbox 3").waitFor();
  const filter = page.getByLabel("Space filters", { exact: true });
  const chip = page.getByLabel(/^Current item Space: /);
  const titles = () => Promise.all([filter.getAttribute("title"), chip.getAttribute("title")]);
  assert.deepEqual(await titles(), ["Filter by Space Type or Space", "Change item Space"]);
  await filter.click();
  await page.getByRole("dialog", { name: "Space filters picker" }).waitFor();
  assert.deepEqual(await titles(), [null, "Change item Space"]);
  await page.keyboard.press("Escape");
  await page.getByRole("dialog", { name: "Space filters picker" }).waitFor({ state: "detached" });
  // The chip shows with the pointer over the card.
  await page.locator(".current-item").hover();
  await chip.click();
  await page.getByRole("dialog", { name: "Current item Space picker" }).waitFor();
  assert.deepEqual(await titles(), ["Filter by Space Type or Space", null]);
  await page.context().close();
});

test("a keyboard drag saves the new order", async (browser, origin) => {
  const page = await openPage(browser, origin, seed);
  await page.getByLabel("Inbox 3").waitFor();
  await keyboardMoveDown(page, page.locator(".item-list .item-row").first());
  assert.deepEqual((await calls(page, "reorder_items")).at(-1), {
    queueId: "inbox",
    spaceId: null,
    itemIds: ["item_b", "item_a", "item_c"],
  });
  await page.context().close();
});

// Delete and next leaves the drag context's ids as they were until a press in
// the list; the drag that follows moves among the rows that are left.
test("a pointer drag after Delete and next moves among the rows left", async (browser, origin) => {
  const page = await openPage(browser, origin, seed);
  await page.getByLabel("Inbox 3").waitFor();
  await page.getByRole("button", { name: "Delete and next" }).click();
  await page.getByLabel("Inbox 2").waitFor();
  const rows = page.locator(".item-list .item-row");
  await pointerDrag(page, rows.nth(0), rows.nth(1));
  assert.deepEqual((await calls(page, "reorder_items")).at(-1), {
    queueId: "inbox",
    spaceId: null,
    itemIds: ["item_c", "item_b"],
  });
  await page.context().close();
});

test("a pointer drag reorders, a short press selects", async (browser, origin) => {
  const page = await openPage(browser, origin, seed);
  await page.getByLabel("Inbox 3").waitFor();
  const rows = page.locator(".item-list .item-row");
  await pointerDrag(page, rows.nth(0), rows.nth(2));
  assert.deepEqual(await rowBodies(page), [
    "Whiteboard photo from the planning session",
    "Order more index cards",
    "Call the framer about the print",
  ]);
  await rows.nth(1).click();
  await page.locator(".current-item-body", { hasText: "Order more index cards" }).waitFor();
  await page.context().close();
});

test("the filter picker keeps the focus: Clear filters then Escape closes it, a choice returns to the button", async (browser, origin) => {
  const page = await openPage(browser, origin, seed);
  await page.getByLabel("Inbox 3").waitFor();
  const picker = page.getByRole("dialog", { name: "Space filters picker" });
  const focused = () => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? "");
  await page.getByLabel("Space filters", { exact: true }).click();
  await picker.getByRole("button", { name: "Engineering" }).click();
  await picker.getByRole("button", { name: "Clear filters" }).click();
  assert.notEqual(
    await page.evaluate(() => document.activeElement === document.body),
    true,
    "focus stays in the picker",
  );
  await page.keyboard.press("Escape");
  await picker.waitFor({ state: "detached" });
  assert.equal(await focused(), "Space filters");
  await page.keyboard.press("Enter");
  await picker.getByRole("button", { name: "Beta" }).click();
  await picker.waitFor({ state: "detached" });
  assert.equal(await focused(), "Space filters: Beta");
  await page.keyboard.press("Enter");
  await picker.waitFor();
  await page.context().close();
});

// An action's own answer updates the lists in place; its items-changed echo
// reloads nothing. A reload would list every queue: megabytes at 10,000 items.
test("star, edit, delete and next and restore update the lists in place, without listing the queues again", async (browser, origin) => {
  const big = {
    spaces: seed.spaces,
    items: Array.from({ length: 3000 }, (_, index) => ({ id: `big_${index}`, body: `Big capture ${index}` })),
  };
  const page = await openPage(browser, origin, big);
  await page.getByLabel("Inbox 3,000").waitFor();
  await page.locator(".current-item-body", { hasText: /^Big capture 0$/ }).waitFor();
  // Timers of one delay run in order: one queued now runs after every event already emitted.
  const settle = () => page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  const listCalls = async () => {
    await settle();
    const names = ["list_items", "list_items_page", "count_items", "list_spaces"];
    return (await Promise.all(names.map((name) => calls(page, name)))).reduce((sum, list) => sum + list.length, 0);
  };
  const before = await listCalls();

  await page.getByRole("button", { name: "Star", exact: true }).click();
  await page.getByLabel("Starred 1").waitFor();
  await page.getByRole("button", { name: "Edit", exact: true }).click();
  await page.getByRole("textbox", { name: "Current item body" }).fill("Big capture 0 edited");
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await page.locator(".current-item-body", { hasText: /^Big capture 0 edited$/ }).waitFor();
  await page.locator(".item-list .item-row", { hasText: "Big capture 0 edited" }).waitFor();
  assert.equal(await listCalls(), before, "an edit lists nothing again");
  await page.getByRole("button", { name: "Delete and next" }).click();
  await page.getByLabel("Inbox 2,999").waitFor();
  await page.getByLabel("Trash 1").waitFor();
  await page.getByLabel("Starred 0").waitFor();
  await page.locator(".current-item-body", { hasText: /^Big capture 1$/ }).waitFor();
  assert.equal(await listCalls(), before, "no queue was listed again");

  await page.getByRole("button", { name: /^Trash/ }).click();
  await page.locator(".current-item-body", { hasText: /^Big capture 0 edited$/ }).waitFor();
  const inTrash = await listCalls();
  await page.getByRole("button", { name: "Restore", exact: true }).click();
  await status(page).filter({ hasText: "Restored to Inbox" }).waitFor();
  await page.getByLabel("Inbox 3,000").waitFor();
  await page.getByLabel("Trash 0").waitFor();
  assert.equal(await listCalls(), inTrash, "a restore lists nothing again");
  await page.context().close();
});

// The page holds what it shows: a long Inbox comes a page at a time, the
// next page when the list is scrolled near the end of the loaded rows.
test("a long Inbox loads its first page and the next ones as the list scrolls", async (browser, origin) => {
  const long = {
    spaces: seed.spaces,
    items: Array.from({ length: 450 }, (_, index) => ({ id: `long_${index}`, body: `Long capture ${index}` })),
  };
  const page = await openPage(browser, origin, long);
  await page.getByLabel("Inbox 450").waitFor();
  await page.locator(".current-item-body", { hasText: /^Long capture 0$/ }).waitFor();
  const pages = async () =>
    (await calls(page, "list_items_page")).filter((args) => args.view === "inbox").map((args) => args.after);
  assert.deepEqual(await pages(), [null], "one page at start");
  assert.equal((await calls(page, "list_items")).length, 0, "no whole list is asked for");
  await scrollListTo(page, "Long capture 449");
  const last = page.locator("[data-item-id='long_449']");
  const after = await pages();
  assert.equal(after.length, 3, `three pages of 200 for 450 rows (${JSON.stringify(after)})`);
  assert.ok(
    after.slice(1).every((cursor) => typeof cursor === "string"),
    "later pages go on from a cursor",
  );
  await last.click();
  await page.locator(".current-item-body", { hasText: /^Long capture 449$/ }).waitFor();
  await page.screenshot({ path: join(screenshotDir, "workbench-long-inbox-paged.png") });
  await page.context().close();
});

test("a long Space name in the filter leaves the search room and the heading inside its panel", async (browser, origin) => {
  for (const name of ["Harbour notes 15", "Quarterly planning notes for the regional harbour authority"]) {
    const page = await openPage(browser, origin, { ...seed, spaces: [{ id: "space_long", name }] }, "", {
      width: 1120,
      height: 720,
    });
    await page.getByLabel("Space filters", { exact: true }).click();
    await page.getByRole("dialog", { name: "Space filters picker" }).getByRole("button", { name }).click();
    await page.getByLabel(`Space filters: ${name}`).waitFor();
    const fit = await page.evaluate(() => {
      const panel = document.querySelector(".item-list-panel");
      const heading = panel.getBoundingClientRect();
      const button = document.querySelector(".space-filter-button").getBoundingClientRect();
      return {
        search: document.querySelector(".capture-search").getBoundingClientRect().width,
        overflow: button.right - (heading.right - parseFloat(getComputedStyle(panel).paddingRight)),
      };
    });
    assert.ok(fit.search >= 140, `the search keeps ${fit.search} px beside "${name}"`);
    assert.ok(fit.overflow <= 1, `the heading overflows by ${fit.overflow} px beside "${name}"`);
    await page.screenshot({ path: join(screenshotDir, `workbench-long-filter-${name.length}.png`) });
    await page.context().close();
  }
});

// In narrow windows the list must stay its own scroll container (else every
// row mounts) and the chrome with the status line must stay in view.
test("a narrow window keeps a long list virtual and the status line in view", async (browser, origin) => {
  const long = {
    items: Array.from({ length: 2000 }, (_, index) => ({ id: `narrow_${index}`, body: `Narrow capture ${index}` })),
  };
  for (const viewport of [
    { width: 960, height: 700 },
    { width: 520, height: 600 },
  ]) {
    const page = await openPage(browser, origin, long, "", viewport);
    await page.getByLabel("Inbox 2,000").waitFor();
    const rows = page.locator(".item-list .item-row");
    await rows.first().waitFor();
    assert.ok((await rows.count()) < 60, `only the rows in view are mounted at ${viewport.width} px`);
    await scrollListTo(page, "Narrow capture 1999");
    assert.ok((await rows.count()) < 60, "scrolling the list keeps it virtual");

    await page.locator(".app-shell").evaluate((node) => (node.scrollTop = node.scrollHeight));
    const placement = await page.evaluate(() => ({
      page: document.scrollingElement.scrollHeight <= window.innerHeight,
      chrome: document.querySelector(".window-title-block").getBoundingClientRect().top >= 0,
    }));
    assert.deepEqual(placement, { page: true, chrome: true }, "the page itself never scrolls the chrome away");
    await status(page).waitFor();
    await page.screenshot({ path: join(screenshotDir, `workbench-narrow-${viewport.width}.png`) });
    await page.context().close();
  }
});

test("a long list mounts the rows in view, keeps the focused row, and brings the current item into view", async (browser, origin) => {
  const long = {
    items: Array.from({ length: 300 }, (_, index) => ({ id: `long_${index}`, body: `Long capture ${index}` })),
  };
  const page = await openPage(browser, origin, long);
  await page.getByLabel("Inbox 300").waitFor();
  const rows = page.locator(".item-list .item-row");
  assert.ok((await rows.count()) < 60, "only the rows in view are mounted");

  await rows.first().focus();
  await scrollListTo(page, "Long capture 299");
  assert.equal(
    await page.evaluate(() => document.activeElement?.textContent?.includes("Long capture 0")),
    true,
    "the focused row keeps the focus",
  );

  await rows.filter({ hasText: "Long capture 299" }).click();
  await page.locator(".current-item-body", { hasText: "Long capture 299" }).waitFor();
  await page.getByRole("button", { name: "Delete and next" }).click();
  await page.locator(".current-item-body", { hasText: /^Long capture 0$/ }).waitFor();
  await page.getByLabel("Inbox 299").waitFor();
  await page.waitForFunction(() => document.querySelector(".item-list").scrollTop === 0);
  assert.ok(await rows.first().isVisible(), "the first item, now current, is in view");

  await keyboardMoveDown(page, rows.first());
  const [order] = (await calls(page, "reorder_items")).slice(-1);
  assert.equal(order.itemIds.length, 299);
  assert.deepEqual(order.itemIds.slice(0, 3), ["long_1", "long_0", "long_2"]);
  await page.context().close();
});

test("paste and drop attach files to the current item", async (browser, origin) => {
  const page = await openPage(browser, origin, seed);
  await page.getByLabel("Inbox 3").waitFor();
  await page.getByLabel("Search captures").focus();
  await page.evaluate(() => {
    const data = new DataTransfer();
    data.items.add(new File(["hello"], "notes.txt", { type: "text/plain" }));
    document.activeElement.dispatchEvent(
      new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }),
    );
  });
  await status(page).filter({ hasText: "Attached file" }).waitFor();
  assert.equal(await page.getByLabel("Search captures").inputValue(), "");
  await page.getByRole("button", { name: "Open attachment 1" }).waitFor();
  await page.evaluate(() => window.__QUENVALE_HOST__.drop(["/tmp/one.pdf", "/tmp/folder"]));
  await page
    .getByTestId("message-bar")
    .filter({ hasText: /^Could not attach folder: only regular files can be attached$/ })
    .waitFor();
  await page.getByRole("button", { name: "Open attachment 2" }).waitFor();
  await page.context().close();
});

// The window can appear before its focus event: what is typed meanwhile must
// land in the text box, not the page body.
test("quick capture keeps the keys typed before the text box has the focus", async (browser, origin) => {
  const page = await openPage(browser, origin, { ...seed, label: "quick-capture" }, "#/quick-capture", {
    width: 640,
    height: 280,
  });
  const body = page.locator("#quick-capture");
  await page.getByLabel("Space: General").waitFor();
  await page.evaluate(() => document.activeElement.blur());
  assert.equal(await page.evaluate(() => document.activeElement === document.body), true);
  await page.keyboard.type("abcdefghij");
  assert.equal(await body.inputValue(), "abcdefghij");
  await page.context().close();
});

test("quick capture saves a question and hides; a pasted image expands the window", async (browser, origin) => {
  const page = await openPage(browser, origin, { ...seed, label: "quick-capture" }, "#/quick-capture", {
    width: 640,
    height: 356,
  });
  const body = page.locator("#quick-capture");
  await body.waitFor();
  await page.getByLabel("Space: General").waitFor();
  await page.evaluate(async () => {
    const png = await (
      await fetch(
        "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAFklEQVR4nGNkYPj/n4GBgYGJAQoAAEkAA/0VQ9q3AAAAAElFTkSuQmCC",
      )
    ).blob();
    const data = new DataTransfer();
    data.items.add(new File([png], "shot.png", { type: "image/png" }));
    document
      .querySelector("#quick-capture")
      .dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
  });
  await page.getByRole("button", { name: "Open image 1" }).waitFor();
  assert.deepEqual(
    (await calls(page, "set_quick_capture_expanded")).map((args) => args.expanded),
    [false, true],
  );
  await body.fill("? why does the build cache miss");
  await page.screenshot({ path: join(screenshotDir, "quick-capture.png") });
  await body.press("Enter");
  await page.getByRole("button", { name: "Open image 1" }).waitFor({ state: "detached" });
  const [capture] = await calls(page, "capture_item_with_assets");
  assert.equal(capture.body, "? why does the build cache miss");
  assert.equal(capture.source, "desktop_hotkey");
  assert.equal(capture.queueId, null);
  assert.equal(capture.assets.length, 1);
  const order = await page.evaluate(() =>
    window.__QUENVALE_HOST__.calls
      .map((c) => c.cmd)
      .filter((c) => /capture_item|set_capture_preferences|hide_quick_capture/.test(c)),
  );
  assert.deepEqual(order, ["capture_item_with_assets", "set_capture_preferences", "hide_quick_capture"]);
  assert.equal(await body.inputValue(), "");
  await page.context().close();
});

// The widths a text needs in an element's own font.
const textFits = (locator) => locator.evaluate((node) => node.scrollWidth <= node.clientWidth);

test("the list toolbar stays beside every view's title and the search field shows its own clear button only", async (browser, origin) => {
  const trashed = { id: "item_t", body: "An old note", status: "deleted", deletedAt: "2026-03-01T10:00:00Z" };
  const page = await openPage(browser, origin, { ...seed, items: [...seed.items, trashed] }, "", {
    width: 1120,
    height: 720,
  });
  await page.getByLabel("Inbox 3").waitFor();
  for (const [rail, title] of [
    ["Inbox", "Inbox"],
    ["Questions", "Questions"],
    ["Starred", "Starred"],
    ["Trash", "Trash"],
  ]) {
    await page.locator(".queue-rail .queue-button", { hasText: rail }).click();
    await page.locator(".list-panel-heading h2", { hasText: title }).waitFor();
    const fits = await page.evaluate(() => {
      const heading = document.querySelector(".list-panel-heading .panel-heading-main").getBoundingClientRect();
      const toolbar = document.querySelector(".list-panel-heading .search-toolbar").getBoundingClientRect();
      const input = document.querySelector("input[aria-label='Search captures']");
      const style = getComputedStyle(input);
      const context = document.createElement("canvas").getContext("2d");
      context.font = `${style.fontSize} ${style.fontFamily}`;
      const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      return {
        sameLine: toolbar.top < heading.bottom,
        placeholder: context.measureText(input.placeholder).width <= room,
      };
    });
    await page.screenshot({ path: join(screenshotDir, `workbench-${title.toLowerCase()}-toolbar.png`) });
    assert.deepEqual(fits, { sameLine: true, placeholder: true }, title);
  }
  const search = page.getByLabel("Search captures");
  await search.fill("framer");
  await page.getByRole("button", { name: "Clear search" }).waitFor();
  // The engine's cancel button is a pseudo-element no style query reaches: look for the rule that hides it on this field.
  assert.ok(
    await search.evaluate((node) =>
      [...document.styleSheets]
        .flatMap((sheet) => [...sheet.cssRules])
        .some(
          (rule) =>
            rule.selectorText
              ?.split(",")
              .some(
                (selector) =>
                  selector.includes("::-webkit-search-cancel-button") &&
                  node.matches(selector.replace("::-webkit-search-cancel-button", "")),
              ) && rule.style.display === "none",
        ),
    ),
    "no rule hides the engine's own clear button",
  );
  await page.locator(".list-panel-heading").screenshot({ path: join(screenshotDir, "workbench-search-clear.png") });
  await page.context().close();
});

test("Edit puts the caret after the body with the accent border as the only focus mark; a file chip shows its whole name", async (browser, origin) => {
  const notes = {
    ...image,
    id: "asset_pdf",
    itemId: "item_a",
    kind: "file",
    mimeType: "application/pdf",
    filename: "field-notes.pdf",
    relativePath: "assets/items/item_a/asset_pdf.pdf",
    width: 0,
    height: 0,
  };
  const items = seed.items.map((item) => (item.id === "item_a" ? { ...item, assets: [image, notes] } : item));
  const page = await openPage(browser, origin, { ...seed, items }, "", { width: 1120, height: 720 });
  await page.getByLabel("Inbox 3").waitFor();
  await page.getByRole("option", { name: /Call the framer/ }).click();
  const chipName = page.locator(".current-item-assets .file-chip-name");
  await chipName.waitFor();
  assert.ok(await textFits(chipName), "the chip cuts its name");
  await page.screenshot({ path: join(screenshotDir, "workbench-file-chip.png") });
  await page.getByRole("button", { name: "Edit" }).click();
  const editor = page.getByLabel("Current item body", { exact: true });
  await editor.waitFor();
  const caret = await editor.evaluate((node) => ({
    focused: document.activeElement === node,
    start: node.selectionStart,
    end: node.selectionEnd,
    length: node.value.length,
    outline: getComputedStyle(node).outlineStyle,
  }));
  assert.deepEqual(caret, {
    focused: true,
    start: caret.length,
    end: caret.length,
    length: "Call the framer about the print".length,
    outline: "none",
  });
  await page.screenshot({ path: join(screenshotDir, "workbench-edit.png") });
  await page.context().close();
});

test("quick capture: an image tile and a file chip fit the strip; a refused Space name shows in the open switcher", async (browser, origin) => {
  const page = await openPage(browser, origin, { ...seed, label: "quick-capture" }, "#/quick-capture", {
    width: 640,
    height: 356,
  });
  await page.locator("#quick-capture").waitFor();
  await page.evaluate(async () => {
    const png = await (
      await fetch(
        "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAFklEQVR4nGNkYPj/n4GBgYGJAQoAAEkAA/0VQ9q3AAAAAElFTkSuQmCC",
      )
    ).blob();
    const data = new DataTransfer();
    data.items.add(new File([png], "shot.png", { type: "image/png" }));
    document
      .querySelector("#quick-capture")
      .dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
  });
  await page.getByRole("button", { name: "Open image 1" }).waitFor();
  await page.evaluate(() => window.__QUENVALE_HOST__.drop(["/tmp/field-notes.pdf"]));
  const chipName = page.locator(".quick-capture-thumbnails .file-chip-name");
  await chipName.waitFor();
  const strip = page.locator(".quick-capture-thumbnails");
  assert.ok(await strip.evaluate((node) => node.scrollHeight <= node.clientHeight), "the strip scrolls vertically");
  assert.ok(await textFits(chipName), "the chip cuts its name");
  await page.screenshot({ path: join(screenshotDir, "quick-capture-attachments.png") });

  await page.getByLabel("Space: General").click();
  const switcher = page.getByRole("dialog", { name: "Space switcher" });
  const name = switcher.getByLabel("New Space");
  await name.fill("alpha");
  await name.press("Enter");
  const alert = page.getByRole("alert");
  await alert.filter({ hasText: "space name already exists" }).waitFor();
  const shown = await alert.evaluate((node) => {
    const box = node.getBoundingClientRect();
    const top = document.elementFromPoint(box.left + 4, box.top + box.height / 2);
    return { onTop: node.contains(top), inView: box.bottom <= window.innerHeight };
  });
  assert.deepEqual(shown, { onTop: true, inView: true });
  await page.screenshot({ path: join(screenshotDir, "quick-capture-space-exists.png") });
  await page.keyboard.type("Gamma");
  assert.equal(await name.inputValue(), "Gamma");
  await name.press("Enter");
  await page.getByLabel("Space: Gamma").waitFor();
  await page.context().close();
});

test("quick capture in its smallest window: the open capture-mode menu leaves the Space switcher clear and its reasons inside", async (browser, origin) => {
  const page = await openPage(browser, origin, { ...seed, label: "quick-capture" }, "#/quick-capture", {
    width: 640,
    height: 280,
  });
  await page.getByLabel("Space: General").waitFor();
  await page.locator(".quick-capture-tool-region").hover();
  await page.getByRole("button", { name: /^Capture mode/ }).click();
  await page.getByRole("menu", { name: "Capture mode options" }).waitFor();
  const layout = await page.evaluate(() => {
    const menu = document.querySelector(".quick-capture-mode-menu").getBoundingClientRect();
    const pill = document.querySelector(".quick-capture-space-pill");
    const box = pill.getBoundingClientRect();
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    const reasons = [...document.querySelectorAll(".quick-capture-mode-reason")];
    return {
      pillOnTop: pill.contains(hit),
      menuInView: menu.left >= 0 && menu.top >= 0 && menu.right <= innerWidth && menu.bottom <= innerHeight,
      reasons: reasons.length,
      // Room between each reason's end and the menu's border.
      tightReasons: reasons.filter((reason) => menu.right - reason.getBoundingClientRect().right < 8).length,
    };
  });
  assert.deepEqual(layout, { pillOnTop: true, menuInView: true, reasons: 2, tightReasons: 0 });
  await page.screenshot({ path: join(screenshotDir, "quick-capture-mode-menu.png") });
  await page.context().close();
});

test("quick capture in its smallest window: the Space switcher shows its list and a whole error line", async (browser, origin) => {
  const many = {
    ...seed,
    label: "quick-capture",
    spaces: Array.from({ length: 12 }, (_, index) => ({ id: `space_${index}`, name: `Space ${index}` })),
  };
  const page = await openPage(browser, origin, many, "#/quick-capture", { width: 640, height: 280 });
  await page.getByLabel("Space: General").click();
  const switcher = page.getByRole("dialog", { name: "Space switcher" });
  const name = switcher.getByLabel("New Space");
  await name.fill("space 3");
  await name.press("Enter");
  const alert = switcher.getByRole("alert").filter({ hasText: "space name already exists" });
  await alert.waitFor();
  const sizes = await page.evaluate(() => {
    const error = document.querySelector(".quick-capture-space-switcher .quick-capture-error");
    const groups = document.querySelector(".quick-capture-space-groups");
    const box = document.querySelector(".quick-capture-space-switcher").getBoundingClientRect();
    return {
      error: error.getBoundingClientRect().height,
      errorLine: parseFloat(getComputedStyle(error).lineHeight) || 14,
      list: groups.clientHeight,
      inWindow: box.bottom <= window.innerHeight,
    };
  });
  assert.ok(sizes.error >= sizes.errorLine - 1, `the error keeps a whole line (${sizes.error} px)`);
  assert.ok(sizes.list >= 50, `the list shows two rows (${sizes.list} px)`);
  assert.equal(sizes.inWindow, true, "the switcher stays inside the window");
  await page.screenshot({ path: join(screenshotDir, "quick-capture-switcher-small.png") });
  await page.context().close();
});

tests.push(
  ...accessibilityTests,
  ...spaceTests,
  ...insightsTests,
  ...settingsTests,
  ...feedbackTests,
  ...layoutTests,
  ...messageTests,
  ...serviceTests,
);
const only = process.env.QUENVALE_BROWSER_ONLY;

buildPages();
const { server, origin } = await serveDist();
const browser = await launchBrowser();
let failed = 0;
for (const { name, run } of tests) {
  if (only && !name.includes(only)) continue;
  try {
    await run(browser, origin);
    console.log(`ok - ${name}`);
  } catch (error) {
    failed += 1;
    console.log(`not ok - ${name}\n${error?.stack ?? error}`);
  }
}
await browser.close();
server.close();
process.exit(failed ? 1 : 0);
