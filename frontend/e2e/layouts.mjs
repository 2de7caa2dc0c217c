// Browser tests of layouts at their limits: long names, large counts, a small window.
import assert from "node:assert/strict";
import { join } from "node:path";
import { openPage, screenshotDir } from "./harness.mjs";

export const tests = [];
const test = (name, run) => tests.push({ name, run });

// Elements under the root whose content is wider than their box, or that reach past the window.
const overflowing = (page, selector) =>
  page.evaluate(
    (selector) =>
      [...document.querySelectorAll(selector)]
        .flatMap((root) => [root, ...root.querySelectorAll("*")])
        .filter((node) => node.scrollWidth > node.clientWidth + 1 || node.getBoundingClientRect().right > innerWidth)
        .map((node) => node.className),
    selector,
  );

const unbroken = "Harbourauthorityquarterlyplanningnotesforthe".padEnd(80, "regionalpartners");

test("layout: an 80-character name without spaces wraps inside both Space pickers and the item's Space chip", async (browser, origin) => {
  const seed = {
    spaces: [{ id: "space_long", name: unbroken }],
    items: [{ body: "Dock survey", spaceId: "space_long" }],
  };
  const page = await openPage(browser, origin, seed);
  await page.getByLabel("Space filters", { exact: true }).click();
  const filters = page.getByRole("dialog", { name: "Space filters picker" });
  await filters.getByRole("button", { name: unbroken }).waitFor();
  assert.deepEqual(await overflowing(page, ".space-picker"), [], "the filter picker");
  await page.screenshot({ path: join(screenshotDir, "layout-long-name-filter-picker.png") });
  await page.keyboard.press("Escape");

  await page.locator(".current-item").hover();
  const chip = page.getByLabel(`Current item Space: ${unbroken}`);
  const card = await page.locator(".current-item").boundingBox();
  const chipBox = await chip.boundingBox();
  assert.ok(chipBox.x + chipBox.width <= card.x + card.width, "the Space chip stays inside the card");
  await chip.click();
  await page
    .getByRole("dialog", { name: "Current item Space picker" })
    .getByRole("button", { name: unbroken })
    .waitFor();
  assert.deepEqual(await overflowing(page, ".space-picker"), [], "the item's Space picker");
  await page.screenshot({ path: join(screenshotDir, "layout-long-name-item-picker.png") });
  await page.context().close();
});

test("layout: Insights at 10,000 captures keeps each total on one line and names Other spaces in full", async (browser, origin) => {
  const seed = {
    spaces: Array.from({ length: 8 }, (_, index) => ({ id: `space_${index}`, name: `Space ${index}` })),
    items: Array.from({ length: 10000 }, (_, index) => ({ body: `Capture ${index}`, spaceId: `space_${index % 8}` })),
  };
  for (const viewport of [
    { width: 1024, height: 700 },
    { width: 1600, height: 1000 },
  ]) {
    const page = await openPage(browser, origin, seed, "", viewport);
    await page.getByLabel("Insights 10,000").click();
    await page.getByRole("button", { name: "All time" }).click();
    const panel = page.getByRole("region", { name: "Insights", exact: true });
    await panel.getByText("10,000 captured", { exact: true }).waitFor();
    const shown = await page.evaluate(() => ({
      lines: [...document.querySelectorAll(".insights-metric strong")]
        .filter((node) => {
          const range = document.createRange();
          range.selectNodeContents(node);
          return new Set([...range.getClientRects()].map((line) => Math.round(line.top))).size > 1;
        })
        .map((node) => node.textContent),
      cut: [...document.querySelectorAll(".insights-space-name")]
        .filter((node) => node.scrollWidth > node.clientWidth)
        .map((node) => node.textContent),
    }));
    assert.deepEqual(shown, { lines: [], cut: [] }, `at ${viewport.width} px`);
    await panel.getByText("Other spaces", { exact: true }).waitFor();
    await page.screenshot({ path: join(screenshotDir, `layout-insights-10000-${viewport.width}.png`) });
    await page.context().close();
  }
});

test("layout: in a 520×420 window the Space dialog's buttons show whole without scrolling", async (browser, origin) => {
  const seed = {
    spaces: ["Alpha", "Beta", "Gamma", "Delta"].map((name) => ({ id: `space_${name}`, name })),
    items: [{ body: "Dock survey" }],
  };
  const page = await openPage(browser, origin, seed, "", { width: 520, height: 420 });
  await page.getByLabel("Inbox 1").waitFor();
  await page.getByLabel("Space filters", { exact: true }).click();
  await page.getByRole("button", { name: "Manage Spaces" }).click();
  const dialog = page.getByRole("dialog", { name: "Manage Spaces" });
  await dialog.waitFor();
  const cut = () =>
    dialog.evaluate((node) => {
      const box = node.getBoundingClientRect();
      return [...node.querySelectorAll(".space-management-actions button")]
        .filter((button) => {
          const own = button.getBoundingClientRect();
          const middle = own.left + own.width / 2;
          const shown = [own.top + 2, own.top + own.height / 2, own.bottom - 2].every((y) =>
            button.contains(document.elementFromPoint(middle, y)),
          );
          return !shown || own.bottom > box.bottom || own.right > box.right;
        })
        .map((button) => button.getAttribute("aria-label") ?? button.textContent);
    });
  const states = [
    ["space", async () => dialog.getByRole("button", { name: "Alpha", exact: true }).click()],
    ["new-space", async () => dialog.getByRole("button", { name: "New Space", exact: true }).click()],
    ["type", async () => dialog.getByRole("button", { name: "Types", exact: true }).click()],
    ["new-type", async () => dialog.getByRole("button", { name: "New Space Type" }).click()],
  ];
  for (const [state, open] of states) {
    await open();
    await dialog.locator(".space-management-actions button").first().waitFor();
    assert.deepEqual(await cut(), [], state);
    await page.screenshot({ path: join(screenshotDir, `layout-space-dialog-520-${state}.png`) });
  }
  await page.context().close();
});

test("layout: a file chip with a long name keeps its whole icon", async (browser, origin) => {
  const file = {
    id: "asset_long",
    itemId: "item_a",
    kind: "file",
    captureMode: "file",
    mimeType: "application/pdf",
    filename: "quarterly-planning-notes-for-the-regional-harbour-authority-and-its-partners.pdf",
    relativePath: "assets/items/item_a/asset_long.pdf",
    sizeBytes: 2048,
    sha256: "",
    width: 0,
    height: 0,
    createdAt: "2026-03-01T08:00:00Z",
  };
  const page = await openPage(browser, origin, { items: [{ id: "item_a", body: "Survey", assets: [file] }] });
  const icon = page.locator(".current-item-assets .file-chip svg").first();
  await icon.waitFor();
  const box = await icon.boundingBox();
  assert.deepEqual([Math.round(box.width), Math.round(box.height)], [18, 18]);
  await page
    .locator(".current-item-assets")
    .screenshot({ path: join(screenshotDir, "layout-file-chip-long-name.png") });
  await page.context().close();
});

// Whether each control is inside the window and is what a click at its centre hits.
const unreachable = (page, selectors) =>
  page.evaluate((selectors) => {
    const out = [];
    for (const selector of selectors) {
      const nodes = [...document.querySelectorAll(selector)];
      if (nodes.length === 0) out.push(`${selector}: missing`);
      for (const node of nodes) {
        const box = node.getBoundingClientRect();
        const x = box.left + box.width / 2;
        const y = box.top + box.height / 2;
        const name = node.getAttribute("aria-label") ?? node.textContent.trim();
        if (box.width === 0 || box.left < 0 || box.top < 0 || box.right > innerWidth || box.bottom > innerHeight) {
          out.push(`${name}: outside the window at ${Math.round(box.left)},${Math.round(box.top)}`);
        } else if (!node.contains(document.elementFromPoint(x, y))) {
          out.push(`${name}: covered at ${Math.round(x)},${Math.round(y)}`);
        }
      }
    }
    return out;
  }, selectors);

test("layout: the queue rail, the search and the item's actions are in view and clickable at every width", async (browser, origin) => {
  const seed = {
    // Five-digit counts make the widest queue buttons.
    items: Array.from({ length: 10000 }, (_, index) => ({
      body: `Harbour note ${index} `.repeat(index === 0 ? 12 : 1),
    })),
  };
  const controls = [
    ".queue-rail .queue-button",
    ".capture-launch-button",
    "input[aria-label='Search captures']",
    ".space-filter-button",
    ".action-row button",
  ];
  for (const viewport of [
    { width: 1600, height: 1000 },
    { width: 981, height: 800 },
    { width: 980, height: 800 },
    { width: 960, height: 800 },
    { width: 901, height: 700 },
    { width: 900, height: 700 },
    { width: 800, height: 600 },
    { width: 641, height: 560 },
    { width: 640, height: 560 },
    { width: 520, height: 420 },
  ]) {
    const page = await openPage(browser, origin, seed, "", viewport);
    await page.getByLabel("Inbox 10,000").waitFor();
    await page.locator(".action-row button").first().waitFor();
    assert.deepEqual(await unreachable(page, controls), [], `at ${viewport.width}×${viewport.height}`);
    assert.ok(
      await page.evaluate(() => document.scrollingElement.scrollHeight <= innerHeight),
      `the window itself does not scroll at ${viewport.width} px`,
    );
    await page.screenshot({ path: join(screenshotDir, `layout-reach-${viewport.width}.png`) });
    // Each queue is one click away, and its list and actions come with it.
    await page.getByLabel("Starred 0").click();
    await page.getByRole("heading", { name: "Starred" }).waitFor();
    await page.getByLabel("Inbox 10,000").click();
    await page.locator(".item-list .item-row.selected").waitFor();
    // Insights lies over the queue's panels, which keep their place (and the
    // list its scroll position) under it and take no click meanwhile.
    const list = page.locator(".item-list");
    const scrolled = await list.evaluate((node) => {
      node.scrollTop = 400;
      return node.scrollTop;
    });
    await page.getByLabel("Insights 10,000").click();
    await page.getByRole("region", { name: "Insights", exact: true }).waitFor();
    assert.deepEqual(await unreachable(page, [".insights-range button"]), [], `Insights at ${viewport.width} px`);
    const reachedUnder = await page.evaluate(() =>
      [...document.querySelectorAll(".item-list-panel, .consume-panel")].flatMap((node) => {
        const box = node.getBoundingClientRect();
        const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
        return hit?.closest(".insights-panel") ? [] : [node.className];
      }),
    );
    assert.deepEqual(reachedUnder, [], `the queue's panels under Insights at ${viewport.width} px`);
    // And it is what the window shows: its heading's text changes the pixels there.
    const heading = page.locator(".insights-panel h2");
    const clip = await heading.boundingBox();
    const painted = await page.screenshot({ clip });
    await heading.evaluate((node) => (node.style.color = "transparent"));
    const blank = await page.screenshot({ clip });
    await heading.evaluate((node) => (node.style.color = ""));
    assert.ok(!painted.equals(blank), `Insights is painted over the queue's panels at ${viewport.width} px`);
    await page.getByLabel("Inbox 10,000").click();
    await page.locator(".item-list .item-row.selected").waitFor();
    assert.equal(await list.evaluate((node) => node.scrollTop), scrolled, `the list's place at ${viewport.width} px`);
    // Insights stays built over the queue, laid out and unpainted: it takes no
    // click, and the queue is what the window shows.
    assert.equal(await page.locator(".insights-panel.standby").count(), 1, `Insights kept at ${viewport.width} px`);
    assert.deepEqual(await unreachable(page, controls), [], `under the kept Insights at ${viewport.width} px`);
    const queueHeading = page.locator(".item-list-panel h2");
    const queueClip = await queueHeading.boundingBox();
    const shownQueue = await page.screenshot({ clip: queueClip });
    await queueHeading.evaluate((node) => (node.style.color = "transparent"));
    const blankQueue = await page.screenshot({ clip: queueClip });
    await queueHeading.evaluate((node) => (node.style.color = ""));
    assert.ok(!shownQueue.equals(blankQueue), `the queue is painted under the kept Insights at ${viewport.width} px`);
    await page.getByRole("button", { name: "Star", exact: true }).click();
    await page.getByLabel("Starred 1").waitFor();
    await page.context().close();
  }
});
