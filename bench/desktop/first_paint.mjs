// Starts the desktop program once through WebKitWebDriver (its automation
// mode) and prints, as key=value lines, the main page's first paint as the
// page's own clock has it:
//   fcp_epoch_ms    first-contentful-paint
//   load_epoch_ms   end of the page's load event
// The program is started through launch-stamp.sh, which records the launch
// time in $QV_BENCH_STAMP, so the runner can take the difference.
// usage: node first_paint.mjs <launch-stamp.sh>   (program in $QV_BENCH_PROGRAM)
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { alive, freePort, request, sleep } from "../../tests/e2e/webdriver_client.mjs";

const wrapper = process.argv[2];
if (!wrapper || !process.env.QV_BENCH_PROGRAM || !process.env.QV_BENCH_STAMP) {
  throw new Error("usage: QV_BENCH_PROGRAM=... QV_BENCH_STAMP=... node first_paint.mjs <launch-stamp.sh>");
}

function stampedPid() {
  try {
    return Number(readFileSync(process.env.QV_BENCH_STAMP, "utf8").trim().split(/\s+/)[1] ?? 0);
  } catch {
    return 0;
  }
}

const port = await freePort();
const root = `http://127.0.0.1:${port}`;
const driver = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], { stdio: "ignore" });
let failure;
try {
  for (let i = 0; ; i++) {
    try {
      await request(`${root}/status`, "GET");
      break;
    } catch (error) {
      if (i > 200) throw error;
      await sleep(50);
    }
  }
  const session = await request(`${root}/session`, "POST", {
    capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: wrapper, args: ["--automation"] } } },
  });
  const s = `${root}/session/${session.sessionId}`;
  // The paint entry is written by the engine at the first contentful frame,
  // so reading it late does not move the figure.
  for (let i = 0; ; i++) {
    const value = await request(`${s}/execute/sync`, "POST", {
      script: `const fcp = performance.getEntriesByName("first-contentful-paint")[0];
        const nav = performance.getEntriesByType("navigation")[0];
        return document.readyState === "complete" && fcp && nav && nav.loadEventEnd > 0
          ? { fcp: performance.timeOrigin + fcp.startTime, load: performance.timeOrigin + nav.loadEventEnd } : null;`,
      args: [],
    });
    if (value) {
      console.log(`fcp_epoch_ms=${value.fcp.toFixed(3)}`);
      console.log(`load_epoch_ms=${value.load.toFixed(3)}`);
      break;
    }
    if (i > 600) throw new Error("the main page never painted");
    await sleep(50);
  }
  await request(s, "DELETE").catch(() => undefined);
} catch (error) {
  failure = error;
} finally {
  // The program hides instead of closing, so it is ended here.
  const pid = stampedPid();
  if (pid && alive(pid)) {
    process.kill(pid, "SIGTERM");
    for (let i = 0; i < 50 && alive(pid); i++) await sleep(100);
    if (alive(pid)) process.kill(pid, "SIGKILL");
  }
  driver.kill("SIGTERM");
}
if (failure) {
  console.error(String(failure.stack || failure));
  process.exit(1);
}
