// What the screen shows of the main window after a file dialog of the
// program's closes, in the real desktop program under Xvfb with the real GTK
// file chooser: Settings is read off the screen before the Backups panel's
// import dialog opens and again once Escape has closed it, and the two must
// match pixel for pixel, so a line or a patch of the dialog (or of its
// shadow) left painted over the page fails.
// Run: xvfb-run -a -s "-screen 0 1920x1080x24" node desktop_dialog_repaint.mjs <quenvale-desktop> <x_window_pixels>.
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { resolve } from "node:path";
import assert from "node:assert/strict";
import { pageControls, programRun } from "./program.mjs";
import { pageScripts, request, sleep, until } from "./webdriver_client.mjs";

const [program, pixels] = process.argv.slice(2).map((path) => path && resolve(path));
if (!program || !pixels) throw new Error("usage: desktop_dialog_repaint.mjs <quenvale-desktop> <x_window_pixels>");
const run = promisify(execFile);

const e2e = programRun("qv-desktop-dialog-repaint-");
const { check } = e2e;

// The program's shown windows larger than a few pixels (GTK keeps 1x1
// helper windows mapped), by their X ids.
async function shownWindows(pid) {
  const { stdout } = await run("xdotool", ["search", "--onlyvisible", "--pid", String(pid), "--name", ""]).catch(
    (error) => ({ stdout: error.stdout ?? "" }),
  );
  const shown = [];
  for (const id of stdout.split("\n").filter(Boolean)) {
    const info = await run("xwininfo", ["-id", id]).catch(() => ({ stdout: "" }));
    const size = (name) => Number((info.stdout.match(new RegExp(`${name}: (\\d+)`)) ?? [])[1] ?? 0);
    if (size("Width") > 8 && size("Height") > 8 && !/\(the root window\)/.test(info.stdout)) shown.push(id);
  }
  return shown;
}

// The screen over the window: width, height and RGB rows.
async function screenOver(window) {
  const { stdout } = await run(pixels, [window], { encoding: "buffer", maxBuffer: 64 << 20 });
  const header = stdout.subarray(0, 32).toString("latin1").match(/^P6\n(\d+) (\d+)\n255\n/);
  assert.ok(header, "the pixels came without their header");
  return { width: Number(header[1]), height: Number(header[2]), rgb: stdout.subarray(header[0].length) };
}

// The columns (and rows) where two reads of the same window differ inside
// `area` (the page's pixels; the page fills the window), as ranges.
function differences(before, after, area) {
  assert.deepEqual([after.width, after.height], [before.width, before.height], "the window changed its size");
  const columns = new Set();
  const rows = new Set();
  for (let y = area.top; y < Math.min(area.bottom, before.height); y += 1) {
    for (let x = area.left; x < Math.min(area.right, before.width); x += 1) {
      const at = (y * before.width + x) * 3;
      if (before.rgb[at] !== after.rgb[at] || before.rgb[at + 1] !== after.rgb[at + 1] || before.rgb[at + 2] !== after.rgb[at + 2]) {
        columns.add(x);
        rows.add(y);
      }
    }
  }
  const ranges = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    const out = [];
    for (const value of sorted) {
      const last = out[out.length - 1];
      if (last && value === last[1] + 1) last[1] = value;
      else out.push([value, value]);
    }
    return out.map(([from, to]) => (from === to ? `${from}` : `${from}-${to}`)).join(",");
  };
  return columns.size === 0 ? null : `columns ${ranges(columns)}, rows ${ranges(rows)}`;
}

// Window sizes the dialog is shown over: one it covers whole, one larger than it.
const sizes = [
  [1120, 720],
  [1600, 1000],
];

async function main() {
  const app = await e2e.start(program);
  const s = app.session;
  const { value } = pageScripts(s, 60000);
  const { click, exists } = pageControls(s, { tries: 600 });
  const waitFor = (what, test) => until(what, test, 600);
  await waitFor("the workbench", async () => (await value(`return document.body.dataset.surface || null;`)) === "workbench");
  await click(".system-chrome-button");
  await click("//section[@aria-label='System summary']//button[normalize-space(.)='Open Settings']");
  await waitFor("the Settings view", () => exists("[aria-label='System settings']"));
  const { stdout: named } = await run("xdotool", ["search", "--onlyvisible", "--name", "^Quenvale$"]);
  const main = named.split("\n").filter(Boolean)[0];
  assert.ok(main, "the main window is not on the screen");

  for (const [width, height] of sizes) {
    await check(`at ${width}x${height} the import dialog leaves nothing of itself painted over Settings once it closes`, async () => {
      await request(`${s}/window/rect`, "POST", { width, height });
      // The Settings view's own pixels: the status line above it says what the dialog did.
      const area = await value(`const r = document.querySelector("[aria-label='System settings']").getBoundingClientRect();
        return { left: Math.ceil(r.left), top: Math.ceil(r.top), right: Math.floor(r.right), bottom: Math.floor(r.bottom) };`);
      assert.ok(area.right - area.left > 100 && area.bottom - area.top > 100, `Settings spans ${JSON.stringify(area)}`);
      // Settings at rest: two reads a while apart agree, so a difference later is the dialog's.
      let before = await screenOver(main);
      await waitFor("Settings at rest on the screen", async () => {
        await sleep(300);
        const again = await screenOver(main);
        const same = again.width === before.width && again.height === before.height && differences(before, again, area) === null;
        before = again;
        return same;
      });

      await click("//section[@aria-label='Backups']//button[normalize-space(.)='Import backup']");
      let dialog;
      await waitFor("the file dialog on the screen", async () => {
        dialog = (await shownWindows(app.pid())).find((window) => window !== main);
        return dialog !== undefined;
      });
      // No window manager runs: the dialog takes the keyboard's focus from here, and the key goes through XTEST.
      await run("xdotool", ["windowfocus", "--sync", dialog]);
      await run("xdotool", ["key", "Escape"]);
      await waitFor("the file dialog gone", async () => !(await shownWindows(app.pid())).includes(dialog));
      let found = "not read";
      try {
        // The page may still be repainting what the dialog covered; what stays is wrong.
        await until("the screen over Settings as before", async () => {
          await sleep(200);
          found = differences(before, await screenOver(main), area);
          return found === null;
        }, 25);
      } catch {
        assert.fail(`the screen over Settings differs after the dialog closed: ${found}`);
      }
    });
  }
}

await e2e.finish(main);
