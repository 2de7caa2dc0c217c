// A fatal signal sent to the real desktop program once its pages have called
// into it (the web engine has set up its own signal handlers by then):
// exactly one report line on standard error, then the signal's default action
// ends the process. A signal that asks it to end ends it as Quit does. Run under Xvfb: node desktop_signals.mjs <quenvale-desktop>.
import { constants } from "node:os";
import assert from "node:assert/strict";
import { programRun } from "./program.mjs";
import { alive, pageScripts, until } from "./webdriver_client.mjs";

const program = process.argv[2];
if (!program) throw new Error("usage: desktop_signals.mjs <quenvale-desktop>");

const e2e = programRun("qv-desktop-signals-");
const { check } = e2e;

// Starts the program through the driver, makes one page call through the
// bridge (the engine's script context in the program, and with it its signal
// handlers, is set up by then), sends `signal`; answers the exit status and
// every report line the program wrote.
async function killLoaded(signal) {
  const app = await e2e.start(program, { watchExit: true });
  try {
    const { value } = pageScripts(app.session, 30000);
    assert.equal((await value(`return host.invoke("get_app_version", {});`)).version, "0.3.0");
    await until("both pages loaded", async () =>
      app.output().includes("page loaded label=main") && app.output().includes("page loaded label=quick-capture"));
    const pid = app.pid();
    assert.ok(pid > 0, "no start-up line with the pid");
    process.kill(pid, signal);
    await until("the program's end", async () => app.exitStatus() !== undefined, 400);
    const reports = app.output().split("\n").filter((line) => line.startsWith("Quenvale panic "));
    return { status: app.exitStatus(), reports, output: app.output() };
  } finally {
    if (app.pid() && alive(app.pid())) process.kill(app.pid(), "SIGKILL");
    await app.close();
  }
}

async function main() {
  // A logout, Ctrl+C and a closed terminal end the program as Quit does, and the log says which.
  for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"]) {
    await check(`${signal} ends the program as Quit does, with a line saying why`, async () => {
      const { status, reports, output } = await killLoaded(signal);
      assert.equal(status, 0);
      assert.deepEqual(reports, []);
      assert.match(output, new RegExp(`${signal} received: Quenvale ends as Quit does`));
    });
  }
  for (const signal of ["SIGSEGV", "SIGBUS", "SIGFPE", "SIGILL", "SIGABRT"]) {
    await check(`${signal} writes one report line and ends the program with the signal`, async () => {
      const { status, reports } = await killLoaded(signal);
      assert.equal(status, 128 + constants.signals[signal]);
      assert.equal(reports.length, 1, reports.slice(0, 3).join("\n"));
      assert.match(reports[0], new RegExp(`^Quenvale panic profile=dev version=0\\.3\\.0 .*message=fatal signal ${signal}$`));
    });
  }
}

await e2e.finish(main);
