// Insights asked for at once after the real desktop program starts on a large
// store, then Inbox clicked while the program's own background work (the
// checks, the Insights reading ahead) may still run: the time from each click
// to the painted frame that shows its outcome, per cold launch on a copy of
// the store. The store is one a benchmark filled (store_insights_bench keeps
// its own under QUENVALE_BENCH_FIXTURES). Prints medians and samples as
// key=value lines; asserts nothing.
//   insights_ms  the Insights button, to its totals shown
//   inbox_ms     the Inbox button right after, to its first row shown
// and beside each, <name>_ready_ms: to the change in the page, before its frame.
// usage: node insights_large.mjs <quenvale-desktop> <store file> (BENCH_RUNS=3)
// Needs a display and a session bus (xvfb-run -a dbus-run-session -- node ...)
// and an automation build (-DQUENVALE_AUTOMATION=ON).
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { request as webdriverRequest, until as waitUntil } from "../../tests/e2e/webdriver_client.mjs";
import { coldLaunch, paintMark } from "./harness.mjs";

const [program, store] = process.argv.slice(2).map((path) => path && resolve(path));
if (!program || !store) throw new Error("usage: node insights_large.mjs <quenvale-desktop> <store file>");
const runs = Number(process.env.BENCH_RUNS ?? 3);
const request = (url, method, body) => webdriverRequest(url, method, body, 300_000);
const until = (what, test) => waitUntil(what, test, 2400);
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

const rail = (label) => `.queue-rail .queue-button[aria-label^="${label}"]`;
const INSIGHTS_SHOWN = `() => (document.querySelector('[aria-label="Capture totals"]')?.textContent ?? "").includes("captured") &&
  !document.querySelector('[aria-label="Loading insights"]')`;
const INBOX_SHOWN = `() => document.querySelector('${rail("Inbox ")}')?.classList.contains("selected") &&
  document.querySelector(".item-list .item-row .item-row-body") !== null`;

const work = mkdtempSync(join(tmpdir(), "qv-insights-large-"));
const samples = { insights_ms: [], insights_ready_ms: [], inbox_ms: [], inbox_ready_ms: [] };
try {
  for (let run = 1; run <= runs; run += 1) {
    const launch = await coldLaunch(join(work, `run-${run}`), store, program, request);
    try {
      const { script, asyncScript, find, click } = launch;
      await until("the first Inbox row", async () => await script(`return (${INBOX_SHOWN})();`));
      const timed = async (name, selector, ready) => {
        const target = await find("css selector", selector);
        await script(paintMark.probe(ready));
        await click(target);
        const times = await asyncScript(paintMark.wait);
        samples[`${name}_ms`].push(times.painted);
        samples[`${name}_ready_ms`].push(times.ready);
      };
      await timed("insights", rail("Insights"), INSIGHTS_SHOWN);
      await timed("inbox", rail("Inbox "), INBOX_SHOWN);
      console.error(`run ${run}: insights ${samples.insights_ms.at(-1).toFixed(1)} ms, inbox ${samples.inbox_ms.at(-1).toFixed(1)} ms`);
    } finally {
      await launch.end();
      rmSync(join(work, `run-${run}`), { recursive: true, force: true });
    }
  }
  for (const [name, values] of Object.entries(samples)) {
    console.log(`${name}=${median(values).toFixed(1)} samples=${values.map((v) => v.toFixed(1)).join(",")}`);
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}
