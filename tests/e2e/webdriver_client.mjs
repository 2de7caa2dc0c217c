// The small W3C WebDriver client and process helpers the end-to-end runs and
// the desktop benchmark share. Traffic stays on 127.0.0.1.
import { spawn } from "node:child_process";
import { createServer } from "node:net";
import { join } from "node:path";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A port the system just handed out on the loopback interface.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// One WebDriver call; answers the reply's value or throws with the driver's error.
// A time-out turns a call that never answers into a failure instead of a hang.
export async function request(url, method, body, timeoutMs) {
  const response = await fetch(url, {
    method,
    headers: { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: timeoutMs === undefined ? undefined : AbortSignal.timeout(timeoutMs),
  });
  const json = await response.json();
  if (!response.ok) throw new Error(`${method} ${url}: ${JSON.stringify(json.value)}`);
  return json.value;
}

export function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// SIGTERM, then SIGKILL after five seconds.
export async function stop(pid) {
  if (!pid || !alive(pid)) return;
  process.kill(pid, "SIGTERM");
  for (let i = 0; i < 50 && alive(pid); i++) await sleep(100);
  if (alive(pid)) process.kill(pid, "SIGKILL");
}

// WebKitWebDriver answers a screenshot only after the view's next rendering
// update, and an idle page (no caret, no animation) never has one. While the
// call is out, a one-pixel fixed element flips between two transparent
// colours: that repaints without changing a pixel. Answers the PNG bytes.
// `target` is "" for the current window or "/element/<id>".
const REPAINT = `let d = document.getElementById("webdriver-repaint");
  if (!d) {
    d = document.createElement("div");
    d.id = "webdriver-repaint";
    d.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none";
    document.body.appendChild(d);
  }
  d.style.backgroundColor = d.style.backgroundColor === "rgba(255, 255, 255, 0)" ? "rgba(0, 0, 0, 0)" : "rgba(255, 255, 255, 0)";`;
export async function screenshot(session, target = "", timeoutMs = 30000) {
  let answered = false;
  const shot = request(`${session}${target}/screenshot`, "GET", undefined, timeoutMs).finally(() => {
    answered = true;
  });
  const nudge = (async () => {
    while (!answered) {
      await request(`${session}/execute/sync`, "POST", { script: REPAINT, args: [] }, timeoutMs);
      await sleep(50);
    }
    await request(`${session}/execute/sync`, "POST",
      { script: 'document.getElementById("webdriver-repaint")?.remove();', args: [] }, timeoutMs);
  })();
  const [png] = await Promise.all([shot, nudge]);
  return Buffer.from(png, "base64");
}

// Waits until `test` answers true, polling every 50 ms; a throw counts as
// "not yet" and is named if the wait runs out.
export async function until(what, test, tries = 200) {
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

// Named checks that report and let the run go on; `failures` names the failed ones.
export function checklist() {
  const failures = [];
  const check = async (name, fn) => {
    try {
      await fn();
      console.log(`ok   ${name}`);
    } catch (error) {
      failures.push(name);
      console.log(`FAIL ${name}: ${error.stack || error}`);
    }
  };
  return { failures, check };
}

// Scripts run in the page of session `s` with the host bridge at hand as
// `host`. `run` answers { value } or { error, type } (the rejection as text and
// the type it had); `value` answers the value and throws on a rejection.
// A script's value, or its rejection: a command's failure (an Error with the
// command's text and the kind of its cause) as its text and kind.
export function pageScripts(s, timeoutMs) {
  const run = (body) =>
    request(`${s}/execute/async`, "POST", {
      script: `const done = arguments[arguments.length - 1];
        const host = window.__QUENVALE_HOST__;
        Promise.resolve().then(async () => { ${body} })
          .then((v) => done({ value: v === undefined ? null : v }),
                (e) => done(e instanceof Error && "kind" in e
                  ? { error: e.message, kind: e.kind, type: "failure" }
                  : { error: typeof e === "string" ? e : String(e), type: typeof e }));`,
      args: [],
    }, timeoutMs);
  const value = async (body) => {
    const r = await run(body);
    if ("error" in r) throw new Error(`page failed: ${r.error}`);
    return r.value;
  };
  return { run, value };
}

// Runs `main` (a throw counts as the failed check "harness"), then `cleanup`;
// when anything failed prints the tail of `output()` and ends with status 1.
export async function runChecks(main, { failures, cleanup, output }) {
  try {
    await main();
  } catch (error) {
    failures.push("harness");
    console.log(`FAIL harness: ${error.stack || error}`);
  } finally {
    await cleanup();
  }
  if (failures.length) {
    console.log(output().slice(-4000));
    process.exit(1);
  }
}

// Starts WebKitWebDriver on a free loopback port with `env`, feeding its
// output (and so the program's) to `onOutput`; resolves once it answers.
export async function startDriver(env, onOutput = () => {}) {
  const port = await freePort();
  const root = `http://127.0.0.1:${port}`;
  const child = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
    stdio: ["ignore", "pipe", "pipe"],
    env,
  });
  for (const stream of [child.stdout, child.stderr]) {
    stream.setEncoding("utf8");
    stream.on("data", onOutput);
  }
  await until("the driver", async () => (await request(`${root}/status`, "GET"), true));
  return { root, child };
}

// SIGTERM to the driver, SIGKILL after five seconds.
export async function stopDriver(child) {
  if (!child || child.exitCode !== null) return;
  child.kill("SIGTERM");
  await new Promise((resolve) => {
    child.once("exit", resolve);
    setTimeout(resolve, 5000);
  });
  if (child.exitCode === null) child.kill("SIGKILL");
}

// The environment of a program run that keeps to the folder `base`: its own
// HOME (base/home), runtime folder and database, the "dev" profile.
export function privateProgramEnv(base, extra = {}) {
  return {
    ...process.env,
    HOME: join(base, "home"),
    XDG_RUNTIME_DIR: base,
    QUENVALE_DB: join(base, "data", "quenvale.sqlite"),
    QUENVALE_PROFILE: "dev",
    NO_AT_BRIDGE: "1",
    ...extra,
  };
}
