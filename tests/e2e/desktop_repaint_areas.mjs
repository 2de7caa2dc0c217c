// What the real desktop program repaints while a search is typed, read off
// the X server under Xvfb: once the first key has turned the workbench to
// the search, further keys and the waits for their answers repaint the list
// panel's heading (the field, its spinner), and the list below it only in
// the frames that show a change of the list ("Searching...", an answer).
// WebKit paints one rectangle around everything a frame changes, so a key
// that lays out and repaints the whole panel, or a second spinner turning in
// the list, shows as rectangles reaching into the list in frames of their own.
// Run: xvfb-run -a -s "-screen 0 1920x1080x24" node desktop_repaint_areas.mjs <quenvale-desktop> <x_window_damage>.
import { execFile, spawn } from "node:child_process";
import { promisify } from "node:util";
import { resolve } from "node:path";
import assert from "node:assert/strict";
import { pageControls, programRun } from "./program.mjs";
import { pageScripts, request, sleep, until } from "./webdriver_client.mjs";

const [program, damageWatch] = process.argv.slice(2).map((path) => path && resolve(path));
if (!program || !damageWatch) throw new Error("usage: desktop_repaint_areas.mjs <quenvale-desktop> <x_window_damage>");
const run = promisify(execFile);

const e2e = programRun("qv-desktop-repaint-areas-");
const { check } = e2e;

// Watches the window's painted rectangles until `stop` is called; answers them.
async function watchDamage(window) {
  const child = spawn(damageWatch, [window, "120"], { stdio: ["pipe", "pipe", "inherit"] });
  const rects = [];
  let pending = "";
  let watching = false;
  child.stdout.setEncoding("utf8");
  child.stdout.on("data", (text) => {
    pending += text;
    const lines = pending.split("\n");
    pending = lines.pop();
    for (const line of lines) {
      if (line === "watching") watching = true;
      else {
        const [at, x, y, width, height] = line.split(" ").map(Number);
        rects.push({ at, x, y, width, height });
      }
    }
  });
  const ended = new Promise((done) => child.on("close", done));
  await until("the damage watcher", async () => watching, 200);
  return {
    rects,
    stop: async () => {
      child.stdin.end();
      await ended;
      return rects;
    },
  };
}

const describe = (rect) => `${rect.width}x${rect.height} at ${rect.x},${rect.y}`;

async function main() {
  const app = await e2e.start(program);
  const s = app.session;
  const { value } = pageScripts(s, 60000);
  const { type, exists } = pageControls(s, { tries: 600 });
  await until("the workbench", async () => (await value(`return document.body.dataset.surface || null;`)) === "workbench", 600);
  await request(`${s}/window/rect`, "POST", { width: 1600, height: 1000 });
  const { stdout: named } = await run("xdotool", ["search", "--onlyvisible", "--name", "^Quenvale$"]);
  const main = named.split("\n").filter(Boolean)[0];
  assert.ok(main, "the main window is not on the screen");

  await check("keys typed into the search repaint its heading, and the list only when the list changes", async () => {
    const search = 'input[aria-label="Search captures"]';
    const heading = await value(`const r = document.querySelector(".list-panel-heading").getBoundingClientRect();
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };`);
    const watch = await watchDamage(main);
    // The caret's blink is all that paints once the window is at rest.
    const settled = async () => {
      let seen = watch.rects.length;
      await until("the window at rest", async () => {
        await sleep(500);
        const painted = watch.rects.slice(seen).filter((rect) => rect.width > 4);
        seen = watch.rects.length;
        return painted.length === 0;
      }, 60);
      return watch.rects.length;
    };
    const answered = () => exists("//*[contains(@class,'item-list')]//p[normalize-space(.)='No matching captures.']");
    // The first key turns the workbench to the search (the list and the item's panel change).
    await type(search, "c");
    await until("the first answer", answered, 600);
    const from = await settled();
    // Each change of the list's content, counted: the frames that show one may repaint the list.
    await value(`window.__listChanges = 0;
      new MutationObserver(() => (window.__listChanges += 1)).observe(document.querySelector(".item-list"),
        { subtree: true, childList: true, characterData: true, attributes: true });
      return true;`);
    await type(search, "apture");
    await until("the list searching again", async () => !(await answered()), 600);
    await until("the second answer", answered, 600);
    await settled();
    const changes = await value("return window.__listChanges;");
    const rects = (await watch.stop()).slice(from);
    // A focus ring or a turned spinner may stand a few pixels out of the heading's box.
    const slack = 6;
    const outside = rects.filter(
      (rect) =>
        rect.x < heading.left - slack ||
        rect.y < heading.top - slack ||
        rect.x + rect.width > heading.right + slack ||
        rect.y + rect.height > heading.bottom + slack,
    );
    assert.ok(rects.length > outside.length, "nothing was painted in the heading while keys were typed");
    assert.ok(
      outside.length <= changes + 1,
      `${outside.length} of ${rects.length} painted rectangles reach out of the heading ` +
        `(${Math.round(heading.right - heading.left)}x${Math.round(heading.bottom - heading.top)} at ` +
        `${Math.round(heading.left)},${Math.round(heading.top)}), for ${changes} changes of the list: ` +
        outside.map(describe).join(", "),
    );
  });
}

await e2e.finish(main);
