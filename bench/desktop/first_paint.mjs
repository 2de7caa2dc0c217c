// Starts the desktop program once through WebKitWebDriver (its automation
// mode) and prints, as key=value lines, the main page's first paint as the
// page's own clock has it:
//   fcp_epoch_ms    first-contentful-paint
//   load_epoch_ms   end of the page's load event
// The program is started through launch-stamp.sh, which records the launch
// time in $QV_BENCH_STAMP, so the runner can take the difference.
// usage: node first_paint.mjs <launch-stamp.sh>   (program in $QV_BENCH_PROGRAM)
import { readFileSync } from "node:fs";
import { request, sleep, startDriver, stop, stopDriver } from "../../tests/e2e/webdriver_client.mjs";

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

let driver;
let failure;
try {
  let root;
  ({ root, child: driver } = await startDriver(process.env));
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
  await stop(stampedPid());
  await stopDriver(driver);
}
if (failure) {
  console.error(String(failure.stack || failure));
  process.exit(1);
}
