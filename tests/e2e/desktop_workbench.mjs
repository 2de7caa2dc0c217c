// The workbench's Space management dialog and Insights in the real desktop
// program under Xvfb: Spaces and Space Types made, renamed, retyped, archived
// and restored through the dialog; a Quick Capture slot assigned there and
// its key used in the quick-capture window; Insights over seeded captures.
// Run: node desktop_workbench.mjs <quenvale-desktop>.
import { resolve } from "node:path";
import assert from "node:assert/strict";
import { CONTROL, ENTER, ESCAPE, pageControls, programRun } from "./program.mjs";
import { pageScripts, request, until as waitUntil } from "./webdriver_client.mjs";

const program = process.argv[2] && resolve(process.argv[2]);
if (!program) throw new Error("usage: desktop_workbench.mjs <quenvale-desktop>");

const e2e = programRun("qv-desktop-workbench-");
const { check } = e2e;
// The program shares a loaded machine: waits get thirty seconds.
const until = (what, test) => waitUntil(what, test, 600);

async function main() {
  const app = await e2e.start(program);
  const s = app.session;
  // Finding an element waits for it: the dialog renders a step's answer after the click that made it.
  await request(`${s}/timeouts`, "POST", { implicit: 30000 });
  const { value } = pageScripts(s);
  const { click, type, read, exists, keys, shot, untilStatus } = pageControls(s, { tries: 600 });
  // A control named after a Space appears only once the dialog has re-rendered with the answer
  // of the step before (the status line can come first): wait for it to be there and enabled.
  const ready = (css) => until(css, () =>
    read("const e = document.querySelector(arguments[0]); return !!e && !e.disabled;", css));
  // Chooses an option the way a person does: the select's value changes and it reports a change.
  const choose = async (css, optionValue) => {
    await ready(css);
    await read(`const select = document.querySelector(arguments[0]);
      select.focus();
      select.value = arguments[1];
      select.dispatchEvent(new Event("change", { bubbles: true }));`, css, optionValue);
  };
  const selectText = async (css) => {
    await ready(css);
    await read("document.querySelector(arguments[0]).select();", css);
  };
  const spaceByName = async (name) =>
    (await value(`return host.invoke("list_spaces", { includeArchived: true });`)).find((space) => space.name === name);
  const typeByName = async (name) =>
    (await value(`return host.invoke("list_space_types", { includeArchived: true });`)).find((type) => type.name === name);
  const dialogOpen = () => exists(".space-management-dialog");
  const openDialog = async () => {
    // A click that lands while the page is still settling after start can be lost: the button
    // says whether its picker is open, so a press is repeated only while it says it is not.
    await until("the filter picker", async () => {
      if (await exists(".space-picker-manage-toggle")) return true;
      const expanded = await read(
        "return document.querySelector('button.space-filter-button')?.getAttribute('aria-expanded') ?? null;");
      if (expanded === "false") await click("button.space-filter-button");
      return false;
    });
    await click(".space-picker-manage-toggle");
    await until("the dialog", dialogOpen);
  };

  await until("the workbench", async () => (await value(`return document.body.dataset.surface || null;`)) === "workbench");
  const mainHandle = await request(`${s}/window`, "GET");
  const quickHandle = (await request(`${s}/window/handles`, "GET")).find((h) => h !== mainHandle);

  await check("a Space Type and a Space are created through the dialog", async () => {
    await openDialog();
    await click(".space-management-tabs button:nth-child(2)");
    await click(".space-management-list-action");
    await type("input[aria-label='New Space Type name']", `Voyages${ENTER}`);
    await untilStatus("Created Space Type Voyages");
    const voyages = await typeByName("Voyages");
    assert.equal(voyages.status, "active");
    await click(".space-management-tabs button:nth-child(1)");
    await click(".space-management-list-action");
    await type("input[aria-label='New Space']", "North Sea crossing");
    await choose("select[aria-label='New Space Type']", voyages.id);
    await type("input[aria-label='New Space']", ENTER);
    await untilStatus("Created Space North Sea crossing");
    assert.equal(await dialogOpen(), false, "a created Space closes the dialog");
    const created = await spaceByName("North Sea crossing");
    assert.equal(created.spaceTypeId, voyages.id);
    // The workbench keeps its view: no filter to the new, empty Space.
    assert.equal(await read("return document.querySelector('button.space-filter-button').getAttribute('aria-label');"),
      "Space filters");
  });

  await check("the Space is renamed, moved to another type, archived and restored", async () => {
    // Filtered to its type, whose filter stays when the Space leaves it.
    await click("button.space-filter-button");
    await click("//section[@aria-label='Space Type choices']//button[normalize-space(.)='Voyages']");
    await until("the type filter", async () =>
      (await read("return document.querySelector('button.space-filter-button').getAttribute('aria-label');")) === "Space filters: Voyages");
    await openDialog();
    await click("button.space-management-space-row[aria-label='North Sea crossing']");
    await until("its detail", async () => (await read("return document.querySelector('.space-management-detail h3')?.textContent;")) === "North Sea crossing");
    await click("button[aria-label='Rename North Sea crossing']");
    const field = "input[aria-label='Space name for North Sea crossing']";
    await selectText(field);
    await type(field, `North Sea passage${ENTER}`);
    await untilStatus("Renamed Space North Sea passage");
    await choose("select[aria-label='Space Type for North Sea passage']", "space_type_other");
    await untilStatus("Updated Space Type for North Sea passage");
    assert.equal((await spaceByName("North Sea passage")).spaceTypeId, "space_type_other");
    await click("button[aria-label='Archive North Sea passage']");
    await untilStatus("Archived Space North Sea passage");
    assert.equal((await spaceByName("North Sea passage")).status, "archived");
    // The filter on it is dropped; the one on its former type stays.
    assert.equal(await read("return document.querySelector('button.space-filter-button').getAttribute('aria-label');"), "Space filters: Voyages");
    await click("button[aria-label='Restore North Sea passage']");
    await untilStatus("Restored Space North Sea passage");
    assert.equal((await spaceByName("North Sea passage")).status, "active");
  });

  await check("the Space Type is renamed, archived with its Spaces moved to Other, and restored; the system types stay locked", async () => {
    // A Space still in the type when it is archived.
    const voyages = await typeByName("Voyages");
    await value(`return host.invoke("create_space", { name: "Ferry log", spaceTypeId: ${JSON.stringify(voyages.id)} });`);
    await click(".space-management-tabs button:nth-child(2)");
    await click("button.space-management-space-row[aria-label='Voyages']");
    await click("button[aria-label='Rename Voyages']");
    const field = "input[aria-label='Space Type name for Voyages']";
    await selectText(field);
    await type(field, `Crossings${ENTER}`);
    await untilStatus("Renamed Space Type Crossings");
    assert.equal(await read("return document.querySelector('.space-management-help')?.textContent;"),
      "Spaces in this type move to Other.");
    await click("button[aria-label='Archive Crossings']");
    await untilStatus("Archived Space Type Crossings");
    assert.equal((await typeByName("Crossings")).status, "archived");
    const moved = await spaceByName("Ferry log");
    assert.deepEqual([moved.spaceTypeId, moved.status], ["space_type_other", "active"]);
    await click("button[aria-label='Restore Crossings']");
    await untilStatus("Restored Space Type Crossings");
    await click("button.space-management-space-row[aria-label='Other']");
    await until("the system type's locked archive button", async () =>
      (await read("return document.querySelector(\"button[aria-label='Archive Other']\")?.disabled;")) === true);
    await shot("desktop-space-management.png");
  });

  await check("a slot assigned in the dialog selects its Space by key in quick capture", async () => {
    await click(".space-management-tabs button:nth-child(3)");
    const passage = await spaceByName("North Sea passage");
    await choose("select[aria-label='Slot 3 Space']", passage.id);
    await untilStatus("Space pinned to slot 3");
    const stored = await value(`return host.invoke("get_capture_preferences", {});`);
    assert.equal(stored.pinnedSpaceIds[2], passage.id);
    await shot("desktop-space-shortcuts.png");
    await keys(ESCAPE);
    await until("the dialog closed", async () => !(await dialogOpen()));

    await click(".capture-launch-button");
    await request(`${s}/window`, "POST", { handle: quickHandle });
    await until("the quick-capture surface", async () =>
      (await read("return document.visibilityState === 'visible' && !!document.querySelector('#quick-capture');")) === true);
    await type("#quick-capture", "Check the ferry timetable");
    // The slot keys act outside the text field.
    await read("document.querySelector('.quick-capture-space-pill').focus();");
    await keys(CONTROL, "3");
    await until("the Space pill", async () =>
      (await read("return [...document.querySelectorAll('button')].some((b) => b.getAttribute('aria-label') === 'Space: North Sea passage');")) === true);
    await type("#quick-capture", ENTER);
    await until("the quick-capture window to hide", async () => (await read("return document.visibilityState;")) === "hidden");
    await request(`${s}/window`, "POST", { handle: mainHandle });
    const [item] = await value(`return host.invoke("list_items", { view: "inbox", spaceId: ${JSON.stringify(passage.id)} });`);
    assert.equal(item?.body, "Check the ferry timetable");
  });

  await check("Insights shows the seeded captures", async () => {
    if (await dialogOpen()) await keys(ESCAPE);
    await value(`for (const body of ["Scrap note", "? Why is the tide table late", "Harbour crane survey", "Harbour crane invoice"]) {
        await host.invoke("capture_item", { body, queueId: null, spaceId: "space_general", source: "desktop_hotkey" });
      }
      const [first] = await host.invoke("list_items", { view: "inbox", spaceId: "space_general" });
      await host.invoke("delete_item", { itemId: first.id });`);
    await click("button.queue-button[aria-label^='Insights ']");
    await until("the totals", async () =>
      (await read("return [...document.querySelectorAll('.insights-metric strong')].map((e) => e.textContent).join('|');"))
        === "5 captured|4 active|1 questions|1 in trash");
    await click(".insights-card button[aria-pressed]");
    await until("the keywords", async () =>
      (await read("return [...document.querySelectorAll('.insights-keyword')].map((e) => e.textContent).join('|');")) === "crane|harbour");
    await shot("desktop-insights.png");
  });
}

await e2e.finish(main);
