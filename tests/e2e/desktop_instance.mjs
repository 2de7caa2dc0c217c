// One program per data folder, and the main window's close with and without a
// tray host, in the real program under Xvfb on a private session bus. Without
// a StatusNotifier watcher on the bus (a desktop with no tray, as a stock
// GNOME one) closing the main window quits; with the run's own watcher it hides
// to the tray, and starting the program again shows it and ends the second start.
// A second start while the first hangs (stopped by SIGSTOP), or runs without a
// session bus, or on another database in the same folder, is refused in a
// dialog and ends non-zero without touching the store.
// Run: dbus-run-session -- node desktop_instance.mjs <quenvale-desktop> <sni_watcher>.
import { execFile, spawn } from "node:child_process";
import { existsSync, linkSync, mkdirSync, readdirSync, rmSync, statSync, symlinkSync } from "node:fs";
import { join, resolve } from "node:path";
import { promisify } from "node:util";
import assert from "node:assert/strict";
import { programRun } from "./program.mjs";
import { alive, pageScripts, privateProgramEnv, until } from "./webdriver_client.mjs";

const program = process.argv[2] && resolve(process.argv[2]);
const watcherProgram = process.argv[3] && resolve(process.argv[3]);
if (!program || !watcherProgram) throw new Error("usage: desktop_instance.mjs <quenvale-desktop> <sni_watcher>");
if (!process.env.DBUS_SESSION_BUS_ADDRESS) throw new Error("run inside dbus-run-session");

const e2e = programRun("qv-desktop-instance-");
const { base, check } = e2e;
const children = new Set();

// A data folder of its own for each program of the run.
function folder(name) {
  const root = join(base, name);
  mkdirSync(join(root, "home"), { recursive: true });
  return { HOME: join(root, "home"), QUENVALE_DB: join(root, "data", "quenvale.sqlite") };
}

// Runs a process to its end; answers its status and output.
function runToEnd(binary, args, env) {
  return new Promise((done) => {
    const child = spawn(binary, args, { env, stdio: ["ignore", "pipe", "pipe"] });
    let output = "";
    child.stdout.on("data", (d) => (output += d));
    child.stderr.on("data", (d) => (output += d));
    child.on("exit", (status) => done({ status, output }));
  });
}

const xdotool = (...args) => promisify(execFile)("xdotool", args).then((r) => r.stdout.trim());

// A start that is refused shows "Quenvale could not start" in a modal dialog:
// waits for it, closes it with Escape as a user would, and answers the
// start's status and output once it has ended.
async function runRefused(env) {
  const child = spawn(program, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  children.add(child);
  let output = "";
  let status;
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  child.on("exit", (code) => (status = code));
  let dialog = "";
  await until("the refusal's dialog", async () => {
    dialog = await xdotool("search", "--name", "^Quenvale could not start$").catch(() => "");
    return dialog !== "" || status !== undefined;
  }, 2400);
  assert.notEqual(dialog, "", `no dialog; the start ended with ${status}: ${output}`);
  const window = dialog.split("\n")[0];
  await until("the dialog mapped", async () => xdotool("windowfocus", "--sync", window).then(() => true, () => false));
  await xdotool("key", "Escape");
  await until("the refused start's end", async () => status !== undefined, 600);
  children.delete(child);
  return { status, output };
}

// Size and change time of the store's files: what a start that opened the store would touch.
function storeFiles(env) {
  const folder = join(env.QUENVALE_DB, "..");
  return readdirSync(folder)
    .filter((name) => name.startsWith("quenvale.sqlite"))
    .map((name) => {
      const st = statSync(join(folder, name));
      return `${name} ${st.size} ${st.mtimeMs}`;
    })
    .sort();
}

// The store's files once the running program's background checks have
// written their record, which they do after a quiet half second of their own.
async function settledStoreFiles(env) {
  const record = join(env.QUENVALE_DB, "..", "quenvale.sqlite.checked");
  await until("the running program's background checks", async () => existsSync(record));
  return storeFiles(env);
}

function startWatcher(args = []) {
  const child = spawn(watcherProgram, args, { stdio: ["ignore", "pipe", "inherit"] });
  children.add(child);
  let output = "";
  child.stdout.on("data", (d) => {
    output += d;
    e2e.log(`[watcher] ${d}`);
  });
  return { child, output: () => output };
}

const visibility = (s) => pageScripts(s, 30000).value("return document.visibilityState;");
const closeMain = (s) => pageScripts(s, 30000).value(`return host.window("close");`);

async function main() {
  await check("without a tray host, closing the main window quits with status 0", async () => {
    const app = await e2e.start(program, { env: folder("no-tray"), watchExit: true });
    await until("the main page", async () => app.output().includes("page loaded label=main"));
    assert.match(app.output(), /tray host present=false/);
    await closeMain(app.session).catch(() => null);
    await until("the program to end", async () => app.exitStatus() !== undefined);
    assert.equal(app.exitStatus(), 0);
    assert.match(app.output(), /close request quits: no tray host could show the window again label=main/);
  });

  await check("a watcher with no tray host registered counts as no tray: closing the main window quits", async () => {
    const hostless = startWatcher(["--no-host"]);
    try {
      await until("the host-less watcher's name", async () => hostless.output().includes("watcher ready"));
      const app = await e2e.start(program, { env: folder("host-less"), watchExit: true });
      await until("the main page", async () => app.output().includes("page loaded label=main"));
      assert.match(app.output(), /tray host present=false/);
      await closeMain(app.session).catch(() => null);
      await until("the program to end", async () => app.exitStatus() !== undefined);
      assert.equal(app.exitStatus(), 0);
    } finally {
      hostless.child.kill("SIGTERM");
      await until("the host-less watcher gone", async () => hostless.child.exitCode !== null ||
        hostless.child.signalCode !== null);
    }
  });

  const watcher = startWatcher();
  await until("the watcher's name", async () => watcher.output().includes("watcher ready"));
  const data = folder("tray");
  const app = await e2e.start(program, { env: data, watchExit: true });

  await check("with a tray host, closing the main window hides it and the program stays", async () => {
    await until("the main page", async () => app.output().includes("page loaded label=main"));
    assert.match(app.output(), /tray host present=true/);
    await until("the tray item registered", async () => watcher.output().includes("item registered"));
    assert.equal(await visibility(app.session), "visible");
    await closeMain(app.session);
    await until("the main line", async () => app.output().includes("window hidden to tray label=main"));
    await until("the page hidden", async () => (await visibility(app.session)) === "hidden");
    assert.ok(alive(app.pid()), "the program ended on close");
  });

  await check("a second start shows the running program's main window and ends with status 0", async () => {
    const second = await runToEnd(program, [], privateProgramEnv(base, data));
    assert.equal(second.status, 0, second.output);
    assert.match(second.output, /Quenvale is already running for this profile; its main window was shown/);
    assert.doesNotMatch(second.output, /Quenvale desktop starting/, "the second start went on starting");
    await until("the page shown again", async () => (await visibility(app.session)) === "visible");
    assert.match(app.output(), /another start of the program asked for the main window/);
    assert.equal(app.output().match(/Quenvale desktop starting/g).length, 1);
    assert.ok(alive(app.pid()));
  });

  // Every other name of the running store, and a start after its folder's
  // lock file was removed: each reaches the one program, which is shown.
  const names = [
    ["a hard link in another folder", (db) => linkSync(data.QUENVALE_DB, db)],
    ["a symlink in another folder", (db) => symlinkSync(data.QUENVALE_DB, db)],
  ];
  for (const [what, make] of names) {
    await check(`a start through ${what} shows the running program and never opens the store`, async () => {
      const other = join(base, what.replaceAll(" ", "-"));
      mkdirSync(other, { recursive: true });
      const db = join(other, "link.sqlite");
      make(db);
      const before = await settledStoreFiles(data);
      await closeMain(app.session);
      await until("the page hidden", async () => (await visibility(app.session)) === "hidden");
      const second = await runToEnd(program, [], privateProgramEnv(base, { ...data, QUENVALE_DB: db }));
      assert.equal(second.status, 0, second.output);
      assert.match(second.output, /Quenvale is already running for this profile; its main window was shown/);
      assert.doesNotMatch(second.output, /Quenvale desktop starting/, "the second start went on starting");
      await until("the page shown again", async () => (await visibility(app.session)) === "visible");
      assert.deepEqual(readdirSync(other).filter((n) => n.startsWith("link.sqlite-")), [], "a second log was made");
      assert.deepEqual(storeFiles(data), before);
      assert.equal(app.output().match(/Quenvale desktop starting/g).length, 1);
    });
  }

  await check("a start after the data folder's lock file was removed shows the running program", async () => {
    rmSync(join(data.QUENVALE_DB, "..", "quenvale.lock"));
    const before = await settledStoreFiles(data);
    const second = await runToEnd(program, [], privateProgramEnv(base, data));
    assert.equal(second.status, 0, second.output);
    assert.match(second.output, /its main window was shown/);
    assert.doesNotMatch(second.output, /Quenvale desktop starting/);
    assert.deepEqual(storeFiles(data), before);
    assert.ok(alive(app.pid()));
    // The holder notices and holds the lock file at its name again, so a second database stays out.
    await until("the lock file held again", async () =>
      app.output().includes("lock file was removed or replaced; it is held again"), 300);
  });

  await check("a start with --quick-capture shows Quick Capture in the running program", async () => {
    const second = await runToEnd(program, ["--quick-capture"], privateProgramEnv(base, data));
    assert.equal(second.status, 0, second.output);
    assert.match(second.output, /Quenvale is already running for this profile; Quick Capture was shown/);
    assert.doesNotMatch(second.output, /Quenvale desktop starting/);
    await until("Quick Capture shown", async () => app.output().includes("showing quick capture window"));
    assert.match(app.output(), /another start of the program asked for Quick Capture/);
  });

  await check("a second start while the first hangs ends non-zero and never opens the store", async () => {
    const before = await settledStoreFiles(data);
    process.kill(app.pid(), "SIGSTOP");
    let second;
    try {
      second = await runRefused(privateProgramEnv(base, data));
    } finally {
      process.kill(app.pid(), "SIGCONT");
    }
    assert.notEqual(second.status, 0, second.output);
    assert.match(second.output, /Quenvale is already running but not answering: .*Timeout was reached/);
    assert.doesNotMatch(second.output, /Quenvale desktop starting/);
    // A refusal the program decides itself is an ordinary exit: one plain line, no failure report.
    assert.doesNotMatch(second.output, /panic|GDBus\.Error/);
    assert.equal(second.status, 1);
    assert.deepEqual(storeFiles(data), before);
    assert.ok(alive(app.pid()));
  });

  await check("a second database in the same data folder is refused for what it is", async () => {
    const second = await runRefused(
      privateProgramEnv(base, { ...data, QUENVALE_DB: join(data.QUENVALE_DB, "..", "second.sqlite") }));
    assert.notEqual(second.status, 0, second.output);
    assert.match(second.output, /another Quenvale uses this data folder: .*quenvale\.sqlite is open there/);
    assert.doesNotMatch(second.output, /already running for this profile/);
    assert.ok(!existsSync(join(data.QUENVALE_DB, "..", "second.sqlite")), "the second database was made");
  });

  await check("without a session bus the data folder's lock still keeps a second start out", async () => {
    const noBus = { ...folder("no-bus"), DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(base, "no-bus.socket")}` };
    const first = await e2e.start(program, { env: noBus, watchExit: true });
    await until("its main page", async () => first.output().includes("page loaded label=main"));
    assert.match(first.output(), /a later start cannot show this program's window; the data folder's lock still/);
    const before = await settledStoreFiles(noBus);
    const second = await runRefused(privateProgramEnv(base, noBus));
    assert.notEqual(second.status, 0, second.output);
    assert.match(second.output, /Quenvale is already running but not answering: connect to the session bus/);
    assert.doesNotMatch(second.output, /Quenvale desktop starting/);
    assert.deepEqual(storeFiles(noBus), before);
    assert.ok(alive(first.pid()));
    await first.close();
  });

  await check("a first start with --quick-capture starts the program and shows Quick Capture", async () => {
    const first = await e2e.start(program, { env: folder("quick-capture"), args: ["--automation", "--quick-capture"] });
    await until("Quick Capture shown", async () => first.output().includes("showing quick capture window"));
    assert.match(first.output(), /Quenvale desktop starting/);
    await first.close();
  });

  await check("a program on other data starts beside it", async () => {
    const other = await e2e.start(program, { env: folder("other"), watchExit: true });
    await until("its main page", async () => other.output().includes("page loaded label=main"));
    assert.ok(alive(other.pid()));
    await other.close();
  });

  await check("when the tray host goes away, the hidden main window comes back and closing it quits", async () => {
    await closeMain(app.session);
    await until("the page hidden", async () => (await visibility(app.session)) === "hidden");
    watcher.child.kill("SIGTERM");
    await until("the host's absence noticed", async () => app.output().includes("tray host present=false"));
    await until("the page shown again", async () => (await visibility(app.session)) === "visible");
    assert.match(app.output(), /tray host gone: the hidden main window is shown again/);
    await closeMain(app.session).catch(() => null);
    await until("the program to end", async () => app.exitStatus() !== undefined);
    assert.equal(app.exitStatus(), 0);
  });
}

await e2e.finish(main, async () => {
  for (const child of children) child.kill("SIGKILL");
});
