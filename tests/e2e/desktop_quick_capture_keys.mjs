// The first quick capture after start-up on a loaded machine: fresh starts of
// the real program under Xvfb, each pressing Ctrl+Shift+Space as soon as the
// main page has loaded, or as soon as the shortcut works (the pages still
// loading), and typing real X keys the moment the window is viewable, while a
// busy loop runs on every core. The stored item must hold
// every key. Run: node desktop_quick_capture_keys.mjs <quenvale-desktop>.
import { execFile, spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { cpus, tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { promisify } from "node:util";
import assert from "node:assert/strict";
import { checklist, privateProgramEnv, runChecks, stop, until } from "./webdriver_client.mjs";

const program = process.argv[2] && resolve(process.argv[2]);
if (!program) throw new Error("usage: desktop_quick_capture_keys.mjs <quenvale-desktop>");

const run = (command, ...args) => promisify(execFile)(command, args).then((r) => r.stdout.trim());
const { failures, check } = checklist();
let output = "";
const hogs = new Set();
const stopHogs = () => {
  for (const hog of hogs) hog.kill("SIGKILL");
  hogs.clear();
};
process.on("exit", stopHogs);

// One fresh start in its own folder, the shortcut pressed once the program has
// logged every line in `after`: answers the text the capture stored.
async function firstCapture(after, keys) {
  const base = mkdtempSync(join(tmpdir(), "qv-quick-keys-"));
  mkdirSync(join(base, "home"));
  let own = "";
  const child = spawn(program, [], {
    env: privateProgramEnv(base, { QUENVALE_ENABLE_GLOBAL_SHORTCUTS: "1" }),
    stdio: ["ignore", "pipe", "pipe"],
  });
  for (const stream of [child.stdout, child.stderr]) {
    stream.setEncoding("utf8");
    stream.on("data", (text) => {
      own += text;
      output += text;
    });
  }
  try {
    // Start-up itself runs on an idle machine; the load begins with the shortcut.
    await until(after.join(" and "), async () => after.every((line) => own.includes(line)), 1200);
    for (let i = 0; i < cpus().length; i++) hogs.add(spawn("sh", ["-c", "while :; do :; done"], { stdio: "ignore" }));
    await run("xdotool", "key", "ctrl+shift+space");
    await until("the quick-capture window viewable", async () =>
      (await run("xdotool", "search", "--onlyvisible", "--name", "^Quenvale Quick Capture$").catch(() => "")) !== "", 1200);
    for (const [how, what] of keys) await run("xdotool", how, what);
    let stored = "";
    const db = join(base, "data", "quenvale.sqlite");
    await until("the stored capture", async () =>
      (stored = await run("sqlite3", db, "select body from items where source = 'desktop_hotkey';").catch(() => "")) !== "",
      1200);
    return stored;
  } finally {
    stopHogs();
    await stop(child.pid);
    rmSync(base, { recursive: true, force: true });
  }
}

async function main() {
  // A typo mended with Backspace, a space, and Enter to save, as a person types.
  const shortcut = "shortcut registered";
  const starts = [
    ["the main page has loaded", ["page loaded label=main", shortcut]],
    ["the main page has loaded", ["page loaded label=main", shortcut]],
    ["the shortcut works", [shortcut]],
  ];
  for (const [start, [moment, after]] of starts.entries()) {
    await check(`fresh start ${start + 1}, pressed once ${moment}: the first capture keeps every key typed under load`, async () => {
      const stored = await firstCapture(after, [
        ["type", `first${start}-abcx`],
        ["key", "BackSpace"],
        ["type", "def ghij"],
        ["key", "Return"],
      ]);
      assert.equal(stored, `first${start}-abcdef ghij`);
    });
  }
}

await runChecks(main, { failures, output: () => output, cleanup: async () => stopHogs() });
