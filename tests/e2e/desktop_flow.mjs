// One person's path through the real desktop program under Xvfb and a private
// session bus: capture from the quick-capture window, see it arrive in the
// workbench, search, delete and next, then Quit from the tray's menu.
// Run: dbus-run-session -- node desktop_flow.mjs <quenvale-desktop>.
import { execFile, spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import assert from "node:assert/strict";
import { alive, freePort, request as webdriverRequest, sleep, stop } from "./webdriver_client.mjs";

const program = process.argv[2] && resolve(process.argv[2]);
if (!program) throw new Error("usage: desktop_flow.mjs <quenvale-desktop>");
if (!process.env.DBUS_SESSION_BUS_ADDRESS) throw new Error("run inside dbus-run-session");

const screenshots = join(dirname(fileURLToPath(import.meta.url)), "../../test-artifacts/screenshots");
const base = mkdtempSync(join(tmpdir(), "qv-desktop-flow-"));
const home = join(base, "home");
mkdirSync(home, { recursive: true });
const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
const ENTER = "\uE007";
let driver;
let output = "";
let exitStatus;
const failures = [];
const gdbus = (...args) => promisify(execFile)("gdbus", ["call", "--session", ...args]).then((r) => r.stdout);

const request = (url, method, body) => webdriverRequest(url, method, body, 30000);
const programPid = () => Number((output.match(/Quenvale desktop starting .* pid=(\d+)/) || [])[1] || 0);
async function until(what, test, tries = 200) {
  let last;
  for (let i = 0; i < tries; i++) {
    try {
      if (await test()) return;
    } catch (error) {
      last = error;
    }
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
}
async function check(name, fn) {
  try {
    await fn();
    console.log(`ok   ${name}`);
  } catch (error) {
    failures.push(name);
    console.log(`FAIL ${name}: ${error.stack || error}`);
  }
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
  const port = await freePort();
  const root = `http://127.0.0.1:${port}`;
  driver = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
    stdio: ["ignore", "pipe", "pipe"],
    env: {
      ...process.env,
      HOME: home,
      XDG_RUNTIME_DIR: base,
      QUENVALE_DB: join(base, "data", "quenvale.sqlite"),
      QUENVALE_PROFILE: "dev",
      NO_AT_BRIDGE: "1",
      QUENVALE_FLOW_PROGRAM: program,
    },
  });
  for (const stream of [driver.stdout, driver.stderr]) {
    stream.setEncoding("utf8");
    stream.on("data", (text) => {
      output += text;
      const ended = output.match(/quenvale-desktop exited status=(\d+)/);
      if (ended) exitStatus = Number(ended[1]);
    });
  }
  await until("the driver", async () => (await request(`${root}/status`, "GET"), true));
  const session = await request(`${root}/session`, "POST", {
    capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: watched, args: ["--automation"] } } },
  });
  const s = `${root}/session/${session.sessionId}`;

  const find = async (css) => (await request(`${s}/element`, "POST", { using: "css selector", value: css }))[ELEMENT];
  // Reads go through the page itself; typing and clicking go through the driver.
  const read = (script, ...args) => request(`${s}/execute/sync`, "POST", { script, args });
  const texts = (css) => read("return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent);", css);
  const click = async (css) => request(`${s}/element/${await find(css)}/click`, "POST", {});
  const type = async (css, keys) => request(`${s}/element/${await find(css)}/value`, "POST", { text: keys });
  const shot = async (name, css) => {
    mkdirSync(screenshots, { recursive: true });
    const png = await request(`${s}/element/${await find(css)}/screenshot`, "GET");
    writeFileSync(join(screenshots, name), Buffer.from(png, "base64"));
  };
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

  await until("the workbench", async () => (await find("[data-testid=workbench-surface]")) !== undefined);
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
  const capture = async (thought, { screenshot } = {}) => {
    await request(`${s}/window`, "POST", { handle: mainHandle });
    await click(".capture-launch-button");
    await request(`${s}/window`, "POST", { handle: quickHandle });
    await until("the quick-capture surface", async () =>
      (await read("return document.visibilityState === 'visible' && !!document.querySelector('#quick-capture');")) === true);
    await type("#quick-capture", thought);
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

  await check("the tray's Quit ends the program with status 0", async () => {
    await clickTray("Quit Quenvale", { mayEnd: true });
    await until("the program to end", async () => exitStatus !== undefined);
    assert.equal(exitStatus, 0);
  });
}

// The driver starts the program and keeps its exit status to itself: a
// small shell in between runs it as a child and reports the status.
const watched = join(base, "quenvale-desktop-watched");
writeFileSync(watched, `#!/bin/sh\n"$QUENVALE_FLOW_PROGRAM" "$@"\necho "quenvale-desktop exited status=$?" >&2\n`, { mode: 0o755 });

try {
  await main();
} catch (error) {
  failures.push("harness");
  console.log(`FAIL harness: ${error.stack || error}`);
} finally {
  await stop(programPid());
  if (driver) driver.kill("SIGTERM");
  rmSync(base, { recursive: true, force: true });
}
if (failures.length) {
  console.log(output.slice(-4000));
  process.exit(1);
}
