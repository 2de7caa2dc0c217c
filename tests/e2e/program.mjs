// One end-to-end run of the real desktop program: a private folder (HOME,
// runtime folder, database), the program started in automation mode through
// WebKitWebDriver on a loopback port, the element and key helpers the runs
// share, and the cleanup that stops every program it started.
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { checklist, privateProgramEnv, request, runChecks, screenshot, startDriver, stop, stopDriver, until } from "./webdriver_client.mjs";

export const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
export const ENTER = "\uE007";
export const CONTROL = "\uE009";
export const ESCAPE = "\uE00C";
export const screenshotsDir = join(dirname(fileURLToPath(import.meta.url)), "../../test-artifacts/screenshots");

// The program's start-up line names its process id.
const pidIn = (text) => Number((text.match(/Quenvale desktop starting .* pid=(\d+)/) || [])[1] || 0);

// A run in its own temporary folder `base` (named after `prefix`, with
// base/home made). `start` launches a program; `log` adds the output of other
// processes the run starts; `finish(main, cleanup)` runs the checks, then
// stops every program, runs `cleanup`, removes the folder and ends with
// status 1 when a check failed.
export function programRun(prefix) {
  const base = mkdtempSync(join(tmpdir(), prefix));
  mkdirSync(join(base, "home"), { recursive: true });
  const { failures, check } = checklist();
  const started = new Set();
  let output = "";
  const log = (text) => {
    output += text;
  };

  // Starts `program` with the private environment plus `env`. With
  // `watchExit` a small shell in between runs it and reports its exit status
  // (a signal's end as 128 + its number, as shells do), which the driver
  // would otherwise keep to itself. Answers the running program: the
  // session's URL, its own output, its pid and exit status, and `close`.
  const start = async (program, { env = {}, args = ["--automation"], watchExit = false } = {}) => {
    let own = "";
    let exitStatus;
    let binary = program;
    let extra = env;
    if (watchExit) {
      binary = join(base, "quenvale-desktop-watched");
      writeFileSync(binary, `#!/bin/sh\n"$QUENVALE_WATCHED_PROGRAM" "$@"\necho "quenvale-desktop exited status=$?" >&2\n`,
        { mode: 0o755 });
      extra = { ...env, QUENVALE_WATCHED_PROGRAM: program };
    }
    const { root, child } = await startDriver(privateProgramEnv(base, extra), (text) => {
      own += text;
      log(text);
      const ended = own.match(/quenvale-desktop exited status=(\d+)/);
      if (ended) exitStatus = Number(ended[1]);
    });
    const app = {
      root,
      driver: child,
      session: undefined,
      output: () => own,
      pid: () => pidIn(own),
      exitStatus: () => exitStatus,
      close: async () => {
        started.delete(app);
        await stop(app.pid());
        await stopDriver(child);
      },
    };
    started.add(app);
    const session = await request(`${root}/session`, "POST", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args } } },
    });
    app.session = `${root}/session/${session.sessionId}`;
    return app;
  };

  const finish = (main, cleanup = async () => {}) =>
    runChecks(main, {
      failures,
      output: () => output,
      cleanup: async () => {
        for (const app of [...started]) await app.close();
        await cleanup();
        rmSync(base, { recursive: true, force: true });
      },
    });

  return { base, failures, check, start, log, finish, output: () => output };
}

// Element, key and screenshot helpers over the session `s`. A selector is
// CSS, or XPath when it starts with "/" (to find a button by its text).
// Driver calls give up after `timeoutMs` when it is set; waits poll `tries`
// times, 50 ms apart.
export function pageControls(s, { timeoutMs, tries = 200 } = {}) {
  const call = (url, method, body) => request(url, method, body, timeoutMs);
  const find = async (selector) => {
    const using = selector.startsWith("/") ? "xpath" : "css selector";
    const found = (await call(`${s}/element`, "POST", { using, value: selector }))[ELEMENT];
    if (!found) throw new Error(`no element ${selector}`);
    return found;
  };
  // Reads go through the page itself; typing and clicking go through the driver.
  const read = (script, ...args) => call(`${s}/execute/sync`, "POST", { script, args });
  const click = async (css) => call(`${s}/element/${await find(css)}/click`, "POST", {});
  const type = async (css, keys) => call(`${s}/element/${await find(css)}/value`, "POST", { text: keys });
  const texts = (css) => read("return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent);", css);
  // In the page: `e` is the element arguments[0] selects, or null.
  const lookup = `const s = arguments[0];
    const e = s.startsWith("/") ? document.evaluate(s, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null)
      .singleNodeValue : document.querySelector(s);`;
  const exists = (selector) => read(`${lookup} return e !== null;`, selector);
  // A click the page makes from a timer after the driver has had its answer: for a press
  // that can end the program (a restart) before the driver could answer a click of its own.
  const clickSoon = (selector) =>
    read(`${lookup} if (e === null) throw new Error("no element " + s); setTimeout(() => e.click(), 50);`, selector);
  // Presses the keys together, then lets them go in the reverse order.
  const keys = (...sequence) =>
    call(`${s}/actions`, "POST", {
      actions: [{ type: "key", id: "keyboard", actions: sequence.map((key) => ({ type: "keyDown", value: key }))
        .concat([...sequence].reverse().map((key) => ({ type: "keyUp", value: key }))) }],
    });
  // The whole current window, or one element of it, saved under the screenshots folder.
  const shot = async (name, css) => {
    mkdirSync(screenshotsDir, { recursive: true });
    writeFileSync(join(screenshotsDir, name), await screenshot(s, css ? `/element/${await find(css)}` : ""));
  };
  // The workbench's status line under the window title.
  const status = () => read("return document.querySelector('.window-title-block p')?.textContent ?? '';");
  const untilStatus = async (expected) => {
    const matches = (text) => (expected instanceof RegExp ? expected.test(text) : text === expected);
    try {
      await until(`the status "${expected}"`, async () => matches(await status()), tries);
    } catch (error) {
      throw new Error(`${error.message}; it reads "${await status()}"`);
    }
  };
  return { call, find, read, click, clickSoon, type, texts, exists, keys, shot, status, untilStatus };
}
