// A fatal signal sent to the real desktop program once its pages have called
// into it (the web engine has set up its own signal handlers by then):
// exactly one report line on standard error, then the signal's default action
// ends the process. Run under Xvfb: node desktop_signals.mjs <quenvale-desktop>.
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { constants, tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import { alive, checklist, pageScripts, privateProgramEnv, request, runChecks, startDriver, stopDriver, until }
  from "./webdriver_client.mjs";

const program = process.argv[2];
if (!program) throw new Error("usage: desktop_signals.mjs <quenvale-desktop>");

const base = mkdtempSync(join(tmpdir(), "qv-desktop-signals-"));
mkdirSync(join(base, "home"), { recursive: true });
const { failures, check } = checklist();
const drivers = new Set();
let lastOutput = "";

// The driver starts the program and keeps its end to itself: a small shell
// in between reports it (a signal's end as 128 + its number, as shells do).
const watched = join(base, "quenvale-desktop-watched");
writeFileSync(watched, `#!/bin/sh\n"$QUENVALE_PROCESS_PROGRAM" "$@"\necho "quenvale-desktop exited status=$?" >&2\n`, { mode: 0o755 });

// Starts the program through the driver, makes one page call through the
// bridge (the engine's script context in the program, and with it its signal
// handlers, is set up by then), sends `signal`; answers the exit status and
// every report line the program wrote.
async function killLoaded(signal) {
  let output = "";
  const { root, child } = await startDriver(privateProgramEnv(base, { QUENVALE_PROCESS_PROGRAM: program }),
    (text) => { output += text; });
  drivers.add(child);
  let pid = 0;
  try {
    const session = await request(`${root}/session`, "POST", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: watched, args: ["--automation"] } } },
    });
    const { value } = pageScripts(`${root}/session/${session.sessionId}`, 30000);
    assert.equal((await value(`return host.invoke("get_app_version", {});`)).version, "0.3.0");
    await until("both pages loaded", async () =>
      output.includes("page loaded label=main") && output.includes("page loaded label=quick-capture"));
    pid = Number((output.match(/Quenvale desktop starting .* pid=(\d+)/) || [])[1] || 0);
    assert.ok(pid > 0, "no start-up line with the pid");
    process.kill(pid, signal);
    await until("the program's end", async () => /quenvale-desktop exited status=\d+/.test(output), 400);
    const status = Number(output.match(/quenvale-desktop exited status=(\d+)/)[1]);
    const reports = output.split("\n").filter((line) => line.startsWith("Quenvale panic "));
    return { status, reports };
  } finally {
    lastOutput = output.slice(-4000);
    if (pid && alive(pid)) process.kill(pid, "SIGKILL");
    await stopDriver(child);
    drivers.delete(child);
  }
}

async function main() {
  for (const signal of ["SIGSEGV", "SIGBUS", "SIGFPE", "SIGILL", "SIGABRT"]) {
    await check(`${signal} writes one report line and ends the program with the signal`, async () => {
      const { status, reports } = await killLoaded(signal);
      assert.equal(status, 128 + constants.signals[signal]);
      assert.equal(reports.length, 1, reports.slice(0, 3).join("\n"));
      assert.match(reports[0], new RegExp(`^Quenvale panic profile=dev version=0\\.3\\.0 .*message=fatal signal ${signal}$`));
    });
  }
}

await runChecks(main, {
  failures,
  output: () => lastOutput,
  cleanup: async () => {
    for (const driver of drivers) await stopDriver(driver);
    rmSync(base, { recursive: true, force: true });
  },
});
