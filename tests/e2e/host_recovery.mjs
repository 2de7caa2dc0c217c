// The host probe under Xvfb loses its pages' web process (killed from here):
// the host logs why, loads the pages again and says so above the page. Kept
// apart from host_e2e because the driver drops its session with the process.
// Run under xvfb-run: node host_recovery.mjs <host_probe>.
import { execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import { checklist, pageScripts, request, runChecks, startDriver, stop, stopDriver, until } from "./webdriver_client.mjs";

const probe = process.argv[2];
if (!probe) throw new Error("usage: host_recovery.mjs <host_probe>");

const base = mkdtempSync(join(tmpdir(), "qv-host-recovery-"));
const dataRoot = join(base, "data");
mkdirSync(join(base, "home"), { recursive: true });
mkdirSync(join(dataRoot, "assets", "items"), { recursive: true });
const probePid = () => Number(readFileSync(join(dataRoot, "probe.pid"), "utf8").trim());

let driver;
let output = "";
const { failures, check } = checklist();

await runChecks(async () => {
  let root;
  ({ root, child: driver } = await startDriver(
    { ...process.env, HOME: join(base, "home"), XDG_RUNTIME_DIR: base, NO_AT_BRIDGE: "1" },
    (text) => { output += text; }));
  const session = await request(`${root}/session`, "POST", {
    capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: probe, args: [`--data-root=${dataRoot}`] } } },
  });
  const { value } = pageScripts(`${root}/session/${session.sessionId}`);
  const loads = () => output.split("page loaded label=main").length - 1;
  await until("the main page", async () => loads() > 0 && (await value(`return !!window.__QUENVALE_HOST__;`)));

  await check("a page whose web process dies is loaded again and the window says so", async () => {
    assert.deepEqual(await value(`return host.invoke("probe_notices");`), []);
    await value(`return host.invoke("probe_watch_notices");`);
    const web = execFileSync("pgrep", ["-P", String(probePid()), "-x", "WebKitWebProces"], { encoding: "utf8" });
    for (const pid of web.split("\n").filter(Boolean)) process.kill(Number(pid), "SIGKILL");
    await until("the page to load again", async () => loads() > 1, 600);
    assert.ok(output.includes("web process crashed label=main; loading the page again"), "no reason logged");
    await until("the notice", async () => output.includes("probe notices: "), 600);
    assert.ok(output.includes(`probe notices: ["The page stopped (its web process crashed) and was loaded again."]`),
      output.slice(output.indexOf("probe notices: "), output.indexOf("probe notices: ") + 200));
  });
}, {
  failures,
  output: () => output,
  cleanup: async () => {
    try {
      await stop(probePid());
    } catch {}
    await stopDriver(driver);
    rmSync(base, { recursive: true, force: true });
  },
});
