// One person's path through the real desktop program under Xvfb and a private
// session bus: capture from the quick-capture window, see it arrive in the
// workbench, search, delete and next, attach a screenshot and a file chosen
// through the test build's dialog, take the workbench's screenshots, then Quit
// from the tray's menu.
// Run: dbus-run-session -- node desktop_flow.mjs <quenvale-desktop>.
import { execFile } from "node:child_process";
import { crc32, deflateSync } from "node:zlib";
import { writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { promisify } from "node:util";
import assert from "node:assert/strict";
import { ELEMENT, ENTER, pageControls, programRun } from "./program.mjs";
import { request as webdriverRequest, until } from "./webdriver_client.mjs";

const program = process.argv[2] && resolve(process.argv[2]);
if (!program) throw new Error("usage: desktop_flow.mjs <quenvale-desktop>");
if (!process.env.DBUS_SESSION_BUS_ADDRESS) throw new Error("run inside dbus-run-session");

const e2e = programRun("qv-desktop-flow-");
const { base, check } = e2e;
// The file the test build's dialogs answer.
const picture = join(base, "harbour.png");
const gdbus = (...args) => promisify(execFile)("gdbus", ["call", "--session", ...args]).then((r) => r.stdout);

const request = (url, method, body) => webdriverRequest(url, method, body, 30000);
// A small real PNG: a sky over a sea with a sun, 8-bit RGB.
function harbourPng(width = 240, height = 160) {
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = y * (width * 3 + 1);
    for (let x = 0; x < width; x++) {
      const sea = y > height * 0.62;
      const sun = (x - width * 0.7) ** 2 + (y - height * 0.35) ** 2 < (height * 0.14) ** 2;
      const t = y / height;
      const rgb = sun ? [250, 196, 64] : sea ? [24, 74 + 40 * t, 96 + 30 * t] : [120 + 90 * t, 170 + 50 * t, 230];
      rows.set(rgb.map(Math.round), row + 1 + x * 3);
    }
  }
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, "latin1");
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", header),
    chunk("IDAT", deflateSync(rows)), chunk("IEND", Buffer.alloc(0))]);
}

// The program's own connection on the session bus, found by its process id.
async function programBusName(pid) {
  const names = (await gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
    "--method", "org.freedesktop.DBus.ListNames")).match(/':[0-9.]+'/g) || [];
  for (const quoted of names) {
    const name = quoted.slice(1, -1);
    const owner = await gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
      "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name).catch(() => "");
    if (Number((owner.match(/uint32 (\d+)/) || [])[1]) === pid) return name;
  }
  throw new Error(`no bus connection for pid ${pid}`);
}

async function main() {
  writeFileSync(picture, harbourPng());
  const app = await e2e.start(program, { env: { QV_INVOKE_DIALOG_PATHS: picture }, watchExit: true });
  const s = app.session;
  const programPid = app.pid;
  const { find, read, texts, click, type, exists, shot } = pageControls(s, { timeoutMs: 30000 });
  const opaque = async (css) => (await read("return getComputedStyle(document.querySelector(arguments[0])).opacity;", css)) === "1";
  // The images under a selector: their address and whether they loaded.
  const images = (css) => read(`return [...document.querySelectorAll(arguments[0])]
    .map((img) => ({ src: img.getAttribute("src"), loaded: img.complete && img.naturalWidth > 0 }));`, css);
  // Rests the mouse pointer on the middle of an element.
  const hover = async (css) => request(`${s}/actions`, "POST", {
    actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" },
      actions: [{ type: "pointerMove", duration: 0, origin: { [ELEMENT]: await find(css) }, x: 0, y: 0 }] }],
  });
  const railCount = async (label) => {
    const labels = await read("return [...document.querySelectorAll('.queue-rail .queue-button')].map((e) => e.getAttribute('aria-label'));");
    const entry = labels.find((l) => l.startsWith(`${label} `));
    return entry === undefined ? undefined : Number(entry.slice(label.length + 1));
  };
  const currentBody = async () => (await texts(".current-item .current-item-body"))[0];

  // Clicks an item of the tray's exported menu as a tray host would.
  const clickTray = async (label, { mayEnd = false } = {}) => {
    const pid = programPid();
    assert.ok(pid > 0, "no start-up line with the pid");
    const dest = await programBusName(pid);
    const nodes = await gdbus("--dest", dest, "--object-path", "/org/ayatana/NotificationItem",
      "--method", "org.freedesktop.DBus.Introspectable.Introspect");
    const node = (nodes.match(/<node name=\\?"([^"\\]+)\\?"/) || [])[1];
    assert.ok(node, `no tray item exported: ${nodes}`);
    const menu = `/org/ayatana/NotificationItem/${node}/Menu`;
    const layout = await gdbus("--dest", dest, "--object-path", menu,
      "--method", "com.canonical.dbusmenu.GetLayout", "0", "10", "@as []");
    const id = (layout.match(new RegExp(`\\((\\d+), \\{[^}]*'label': <'${label}'>`)) || [])[1];
    assert.ok(id, `no ${label} item in ${layout}`);
    // After Quit the program may be gone before the call's reply comes back.
    await gdbus("--dest", dest, "--object-path", menu, "--method", "com.canonical.dbusmenu.Event",
      id, "clicked", "<0>", "0").catch((error) => {
      if (!mayEnd) throw error;
    });
  };

  await until("the workbench", async () => (await exists("[data-testid=workbench-surface]")));
  await check("the embedded style sheet applies to the page", async () => {
    const rules = await read("return [...document.styleSheets].reduce((n, sheet) => n + sheet.cssRules.length, 0);");
    assert.ok(rules > 0, "the page has no style rules");
  });
  const mainHandle = await request(`${s}/window`, "GET");
  const handles = await request(`${s}/window/handles`, "GET");
  const quickHandle = handles.find((h) => h !== mainHandle);
  assert.equal(handles.length, 2);

  // Opens the quick-capture window from the workbench's button, types into its
  // body and leaves the keyboard to save; the window hides itself after saving.
  // `attach` runs in the quick-capture window after the typing, before saving.
  const capture = async (thought, { screenshot, attach } = {}) => {
    await request(`${s}/window`, "POST", { handle: mainHandle });
    await click(".capture-launch-button");
    await request(`${s}/window`, "POST", { handle: quickHandle });
    await until("the quick-capture surface", async () =>
      (await read("return document.visibilityState === 'visible' && !!document.querySelector('#quick-capture');")) === true);
    await type("#quick-capture", thought);
    if (attach) await attach();
    if (screenshot) await shot(screenshot, "[data-testid=quick-capture-surface]");
    await type("#quick-capture", ENTER);
    await until("the quick-capture window to hide", async () =>
      (await read("return document.visibilityState;")) === "hidden");
    await request(`${s}/window`, "POST", { handle: mainHandle });
  };

  const first = "Lighthouse keepers log the fog";
  const second = "Buy lamp oil";
  await check("a thought saved with Enter becomes the current Inbox item", async () => {
    await capture(first, { screenshot: "desktop-quick-capture.png" });
    await until("the thought in the workbench", async () => (await currentBody()) === first);
    assert.equal(await railCount("Inbox"), 1);
  });

  await check("a question lands in Questions", async () => {
    await capture("? why");
    await until("the Questions count", async () => (await railCount("Questions")) === 1);
    assert.equal(await railCount("Inbox"), 1);
  });

  await check("the workbench search finds the first thought", async () => {
    await type("input[aria-label='Search captures']", "lighthouse");
    await until("the search result", async () =>
      (await texts(".search-result-row .item-row-body")).join("|") === first);
    await click("button[aria-label='Clear search']");
    await until("the list back", async () => (await texts(".search-result-row")).length === 0);
  });

  await check("Delete and next moves to the other Inbox item", async () => {
    await capture(second);
    await until("two Inbox items", async () => (await railCount("Inbox")) === 2);
    await until("a current item", async () => [first, second].includes(await currentBody()));
    const deleted = await currentBody();
    await click(".action-row .danger-button");
    await until("the Trash count", async () => (await railCount("Trash")) === 1);
    await until("the next item", async () => (await currentBody()) === (deleted === first ? second : first));
    assert.equal(await railCount("Inbox"), 1);
  });

  const dusk = "Harbour at dusk";
  await check("a screenshot attached in quick capture shows as the item's thumbnail in the workbench", async () => {
    await capture(dusk, {
      attach: async () => {
        // The tools show while the pointer is on their region; Screen, the default, is chosen through the menu.
        await hover(".quick-capture-tool-region");
        await until("the capture tools", () => opaque(".quick-capture-tool-dock"));
        await click(".quick-capture-mode-button");
        const screen = await request(`${s}/element`, "POST",
          { using: "xpath", value: "//button[@role='menuitemradio'][normalize-space(.)='Screen']" });
        await request(`${s}/element/${screen[ELEMENT]}/click`, "POST", {});
        await click("button[aria-label='Attach screenshot']");
        await until("the screenshot's tile", async () => {
          const tiles = await images(".quick-capture-thumbnails img");
          return tiles.length === 1 && tiles[0].loaded;
        });
      },
    });
    await until("the item in the list", async () => (await texts(".item-list .item-row-body")).includes(dusk));
    const id = await read(`return [...document.querySelectorAll("button.item-row")]
      .find((row) => row.querySelector(".item-row-body")?.textContent === arguments[0])?.dataset.itemId;`, dusk);
    await click(`button.item-row[data-item-id="${id}"]`);
    await until("the item to be current", async () => (await currentBody()) === dusk);
    await until("the screenshot's thumbnail", async () => {
      const shown = await images(".current-item-assets img");
      return shown.length === 1 && shown[0].src.startsWith("asset://localhost/") && shown[0].loaded;
    });
  });

  await check("a file chosen through the test build's dialog path is attached beside it as a file", async () => {
    // The item's metadata row, with the attach action, shows while the pointer is on the item.
    await hover(".current-item .current-item-body");
    await until("the attach action", () => opaque(".current-item-meta"));
    await click(".current-item .current-item-attach-button");
    // A file from the dialog is stored as a file whatever its type, so it shows as a chip.
    await until("the file's chip beside the loaded thumbnail", async () => {
      const chips = await texts(".current-item-assets .file-chip-name");
      const shown = await images(".current-item-assets img");
      return chips.join("|") === "harbour.png" && shown.length === 1 && shown[0].loaded;
    });
  });

  await check("the workbench screenshot shows the chrome, the rail and the attached image", async () => {
    await shot("desktop-workbench.png");
  });

  await check("Spaces created through the page's bridge fill the Space picker", async () => {
    const names = await read(`const host = window.__QUENVALE_HOST__;
      return host.invoke("create_space_type", { name: "Voyages" })
        .then((type) => host.invoke("create_space", { name: "North Sea crossing", spaceTypeId: type.id }))
        .then(() => host.invoke("create_space", { name: "Lamp room" }))
        .then(() => host.invoke("list_spaces", { includeArchived: false }))
        .then((spaces) => spaces.map((space) => space.name));`);
    assert.ok(names.includes("North Sea crossing") && names.includes("Lamp room"), names.join(", "));
    await click("button.space-filter-button");
    // The picker lists the catalog as the Spaces-changed events reload it; on a loaded two-core
    // machine that reload can take longer than the default wait.
    await until("the Spaces in the picker", async () => {
      const listed = await texts(".space-picker .space-picker-name");
      return listed.includes("North Sea crossing") && listed.includes("Lamp room");
    }, 600);
    await shot("desktop-space-picker.png");
  });

  await check("the tray's Quit ends the program with status 0", async () => {
    await clickTray("Quit Quenvale", { mayEnd: true });
    await until("the program to end", async () => app.exitStatus() !== undefined);
    assert.equal(app.exitStatus(), 0);
  });
}

await e2e.finish(main);
