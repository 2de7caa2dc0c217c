// The workbench's actions in the real desktop program at two store sizes,
// driven through WebKitWebDriver (its automation mode): a small store beside a
// large one, each at a wide window and at one of 960 px, so what grows with
// the queue shows as a ratio. Seeds one database per size (made by the
// program's own commands through qv-invoke, its captures written in with
// SQL); every launch runs cold on a copy in a fresh HOME. Prints medians as key=value lines; asserts nothing.
//
// Timed from the click's event time to the painted frame that shows the
// outcome: the change is seen by a MutationObserver, the frame that renders it
// is the next requestAnimationFrame, and the clock stops in the callback of
// the frame after that one, which WebKit starts only once the first has been
// drawn (so a figure can hold up to one frame interval of waiting for it):
//   star_ms            Star on the first Inbox item, to the rail's Starred count
//   edit_save_ms       Save of an edited body, to the body shown
//   move_ms            choosing another Space in the item's picker, to its label
//   delete_next_ms     Delete and next, to the next item's body
//   switch_<view>_ms   a rail button, to its first row (or its empty text)
//   search_ms          typing a query that names one capture, from the last
//                      key's input event to its row among the results
//   search_paused_ms   the same for a query typed in three bursts with a
//                      pause past the search's debounce after each of the
//                      first two, whose prefixes are searched on the way
//   insights_ms        the Insights button after a pause in reading, to its
//                      totals counting the store
// and beside each, <name>_ready_ms: to the change in the page, before its frame;
// and, after the list actions, the resident memory of the program and of its
// web process (web_process_rss_mb), which holds the page; then again after Insights.
//
// Each line gives the median at every store size, the ratio of the largest
// to the smallest, and the samples. With a third program (another build of
// quenvale-desktop, say the one before a change) every run launches both on
// copies of the same store, the one first in a run second in the next (the
// first of a pair ran slower), and each line adds the baseline's median and
// the ratio ours / baseline at every size (vs_baseline_<size>=<ms>/<ratio>).
// Use an even number of runs then.
//
// usage: node actions.mjs <quenvale-desktop> <qv-invoke> [<baseline quenvale-desktop>]
// (BENCH_RUNS=3, BENCH_SIZES=100,10000, BENCH_WIDTHS=1600,960; BENCH_FIXTURES=<folder>
// keeps the seeded stores there and uses them again; BENCH_PAGE_CSS adds style
// rules to the page after its launch, to weigh a look in every figure)
// Needs a display and a session bus: actions.sh provides both.
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { request as webdriverRequest, sleep, until as waitUntil } from "../../tests/e2e/webdriver_client.mjs";
import { coldLaunch, fillCaptures, invokeAll, paintMark } from "./harness.mjs";

const [program, invoke, baseline] = process.argv.slice(2).map((path) => path && resolve(path));
if (!program || !invoke) throw new Error("usage: node actions.mjs <quenvale-desktop> <qv-invoke> [<baseline>]");
const runs = Number(process.env.BENCH_RUNS ?? 3);
if (!Number.isInteger(runs) || runs < 1) throw new Error("BENCH_RUNS must be a positive number");
const numbers = (text) => text.split(",").map(Number);
const sizes = numbers(process.env.BENCH_SIZES ?? "100,10000");
const widths = numbers(process.env.BENCH_WIDTHS ?? "1600,960");
const pageCss = process.env.BENCH_PAGE_CSS ?? "";
const height = 1000;

const bodyOf = (n) => `Capture number ${n} with a little text`;
// Longer than the search's debounce (200 ms).
const pausedTypingMs = 300;
const request = (url, method, body) => webdriverRequest(url, method, body, 120_000);
const until = (what, test, tries = 1500) => waitUntil(what, test, tries);
const median = (values) => {
  if (values.length === 0) return null;
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
// As the page writes counts: 10,000.
const grouped = (value) => new Intl.NumberFormat("en-US").format(value);
const fixed = (value) => (typeof value === "number" ? value.toFixed(1) : "nan");

const work = mkdtempSync(join(tmpdir(), "qv-actions-"));
const seedWork = mkdtempSync(join(existsSync("/dev/shm") ? "/dev/shm" : work, "qv-actions-seed-"));
// Seeded stores kept between runs (BENCH_FIXTURES): a million captures take minutes to write.
const fixtures = process.env.BENCH_FIXTURES ? resolve(process.env.BENCH_FIXTURES) : null;

const rail = (label) => `.queue-rail .queue-button[aria-label^="${label}"]`;
const SHOWS_BODY = `(wanted) => document.querySelector(".current-item-body")?.textContent === wanted`;
const EXISTS = `(selector) => document.querySelector(selector) !== null`;
// The rail button is selected and the list starts with the row wanted, or shows its empty text.
const VIEW_SHOWN = `([button, first]) => {
  if (!document.querySelector(button)?.classList.contains("selected")) return false;
  if (first === null) return document.querySelector(".item-list-panel .empty-state") !== null;
  return document.querySelector(".item-list .item-row .item-row-body")?.textContent === first;
}`;
// The search results, not their "Searching..." placeholder, hold the capture wanted.
const SEARCH_SHOWN = `(wanted) =>
  [...document.querySelectorAll(".item-list .search-result-row .item-row-body")].some((row) => row.textContent === wanted)`;
const INSIGHTS_SHOWN = `(captured) =>
  (document.querySelector('[aria-label="Capture totals"]')?.textContent ?? "").includes(captured) &&
  !document.querySelector('[aria-label="Loading insights"]')`;

function rssMb(pid) {
  try {
    const line = readFileSync(`/proc/${pid}/status`, "utf8").split("\n").find((l) => l.startsWith("VmRSS:"));
    return line ? Number(line.split(/\s+/)[1]) / 1024 : null;
  } catch {
    return null;
  }
}

// The web processes among the program's children.
function webProcesses(pid) {
  const found = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      const parent = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (parent === pid && name.startsWith("WebKitWebProces")) found.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

// The store is made by the program's own commands (its schema and the Space
// "Work"), and the captures are written into it in one transaction.
async function seedStore(size) {
  const db = join(fixtures ?? seedWork, `actions-store-${size}`, "quenvale.sqlite");
  const filled = join(dirname(db), "filled");
  if (existsSync(filled)) return db;
  rmSync(dirname(db), { recursive: true, force: true });
  mkdirSync(dirname(db), { recursive: true });
  await invokeAll(invoke, db, join(seedWork, "home"), [{ cmd: "create_space", args: { name: "Work" } }]);
  fillCaptures(db, size, "'Capture number ' || x || ' with a little text'");
  writeFileSync(filled, "filled\n");
  return db;
}

// One cold launch at one width on a copy of a seeded store; answers its figures.
async function measure(binary, seeded, size, width, run) {
  const folder = join(work, `run-${run}-${size}-${width}`);
  const launch = await coldLaunch(folder, seeded, binary, request);
  try {
    const { s, script, asyncScript, find, click } = launch;
    const css = (selector) => find("css selector", selector);
    const button = (text) =>
      find("xpath", `//button[normalize-space(.)='${text}' and not(ancestor::*[contains(@class,'queue-rail')])]`);
    const shown = (ready, arg) => until(`${ready} ${JSON.stringify(arg)}`, async () => await script(`return (${ready})(arguments[0]);`, arg));
    const figures = {};
    // Notes the painted figure as `name`, and the time to the change in the
    // page (before its frame) as `name_ready`.
    const timed = async (name, act, ready, arg, startEvent) => {
      await script(paintMark.probe(ready, startEvent), arg);
      await act();
      const times = await asyncScript(paintMark.wait);
      figures[name] = times.painted;
      figures[`${name}_ready`] = times.ready;
    };
    const clicking = (target) => async () => click(await target());

    await request(`${s}/window/rect`, "POST", { width, height }).catch((error) => {
      throw new Error(`the window could not be sized to ${width}x${height}: ${error}`);
    });
    await shown(EXISTS, `.queue-rail .queue-button[aria-label="Inbox ${size.toLocaleString("en-US")}"]`);
    await shown(SHOWS_BODY, bodyOf(0));
    if (pageCss) await script("const s = document.createElement('style'); s.textContent = arguments[0]; document.head.append(s);", pageCss);

    await timed("star", clicking(() => button("Star")), EXISTS, `.queue-rail .queue-button[aria-label="Starred 1"]`);

    await click(await button("Edit"));
    const editor = await css('[aria-label="Current item body"]');
    await request(`${s}/element/${editor}/value`, "POST", { text: " edited" });
    await timed("edit_save", clicking(() => button("Save")), SHOWS_BODY, `${bodyOf(0)} edited`);

    await click(await css('[aria-label^="Current item Space: "]'));
    await shown(EXISTS, '[aria-label="Current item Space picker"]');
    await timed(
      "move",
      clicking(() =>
        find("xpath", `//*[@aria-label='Current item Space picker']//button[.//*[normalize-space(.)='Work'] or normalize-space(.)='Work']`),
      ),
      EXISTS,
      '[aria-label="Current item Space: Work"]',
    );

    await timed("delete_next", clicking(() => button("Delete and next")), SHOWS_BODY, bodyOf(1));

    // Starred is empty again: its one item went to the Trash.
    const views = [["Questions", null], ["Starred", null], ["Trash", `${bodyOf(0)} edited`], ["Inbox", bodyOf(1)]];
    for (const [view, first] of views) {
      await timed(`switch_${view.toLowerCase()}`, clicking(() => css(rail(`${view} `))), VIEW_SHOWN, [rail(`${view} `), first]);
    }

    // Typed key by key; timed from the last key's input event to the results.
    const wanted = bodyOf(Math.floor(size / 2));
    const searchBox = await css('input[aria-label="Search captures"]');
    await timed(
      "search",
      () => request(`${s}/element/${searchBox}/value`, "POST", { text: `number ${Math.floor(size / 2)}` }),
      SEARCH_SHOWN,
      wanted,
      "input",
    );
    await click(await css('[aria-label="Clear search"]'));
    await shown(VIEW_SHOWN, [rail("Inbox "), bodyOf(1)]);

    // Typed with pauses past the debounce, so its prefixes are searched on
    // the way (a common word's search reads much of a large store); timed
    // from the last key's input event to the results.
    const other = Math.floor(size / 3);
    await timed(
      "search_paused",
      async () => {
        for (const burst of ["num", "ber", ` ${other}`]) {
          await request(`${s}/element/${searchBox}/value`, "POST", { text: burst });
          if (!burst.startsWith(" ")) await sleep(pausedTypingMs);
        }
      },
      SEARCH_SHOWN,
      bodyOf(other),
      "input",
    );
    await click(await css('[aria-label="Clear search"]'));
    await shown(VIEW_SHOWN, [rail("Inbox "), bodyOf(1)]);

    // The memory of the lists shown, before Insights reads its aggregate; and
    // a pause in reading, as before a person opens Insights: a second of quiet
    // builds the view behind the queue (an opening right after a burst of
    // actions builds it then, as the first opening of every launch did).
    await sleep(1500);
    const pid = launch.pid();
    const webRss = () => {
      const web = webProcesses(pid).map(rssMb).filter((value) => value !== null);
      return web.length ? Math.max(...web) : null;
    };
    figures.program_rss_mb = rssMb(pid);
    figures.web_process_rss_mb = webRss();

    try {
      await timed("insights", clicking(() => css(rail("Insights"))), INSIGHTS_SHOWN, `${grouped(size)} captured`);
      figures.web_process_rss_after_insights_mb = webRss();
    } catch (error) {
      console.error(`  Insights at ${size} items failed: ${error.message || error}`);
    }
    await request(s, "DELETE").catch(() => undefined);
    return figures;
  } finally {
    await launch.end();
    // A copy of the largest store is about 2 GB.
    rmSync(folder, { recursive: true, force: true });
  }
}

let failure;
try {
  const seeded = {};
  for (const size of sizes) {
    const started = performance.now();
    seeded[size] = await seedStore(size);
    console.error(`seeded ${size} items in ${((performance.now() - started) / 1000).toFixed(1)} s`);
  }
  const builds = baseline ? [["ours", program], ["baseline", baseline]] : [["ours", program]];
  // figures[build][`${key}|${width}`][size]: the samples.
  const figures = Object.fromEntries(builds.map(([build]) => [build, {}]));
  for (let run = 1; run <= runs; run += 1) {
    // Interleaved, so a change in the machine's load reaches every size and build alike.
    for (const width of widths) {
      for (const size of sizes) {
        // The build launched first in a pair ran slower in every run (a
        // store just copied for it, the machine busy with the last one's
        // end), so the order turns with each run.
        for (const [build, binary] of run % 2 === 1 ? builds : [...builds].reverse()) {
          try {
            const one = await measure(binary, seeded[size], size, width, `${run}-${build}`);
            for (const [key, value] of Object.entries(one)) {
              if (typeof value !== "number") continue;
              ((figures[build][`${key}|${width}`] ??= {})[size] ??= []).push(value);
            }
            const line = Object.entries(one).map(([k, v]) => `${k}=${fixed(v)}`);
            console.error(`  run ${run} ${build} ${size} items ${width}px: ${line.join(" ")}`);
          } catch (error) {
            console.error(`  run ${run} ${build} ${size} items ${width}px failed: ${error.stack || error}`);
          }
        }
      }
    }
  }
  const [small, large] = [sizes[0], sizes[sizes.length - 1]];
  for (const [key, bySize] of Object.entries(figures.ours)) {
    const [name, width] = key.split("|");
    const unit = name.endsWith("_mb") ? "" : "_ms";
    const at = sizes.map((size) => `at_${size}=${fixed(median(bySize[size] ?? []))}`);
    const [a, b] = [median(bySize[small] ?? []), median(bySize[large] ?? [])];
    const growth = a && b ? (b / a).toFixed(2) : "n/a";
    const samples = sizes.map((size) => `samples_${size}=${(bySize[size] ?? []).map(fixed).join(",")}`);
    let versus = "";
    const base = figures.baseline?.[key];
    if (base) {
      const ratios = sizes.map((size) => {
        const [ours, theirs] = [median(bySize[size] ?? []), median(base[size] ?? [])];
        return `vs_baseline_${size}=${fixed(theirs)}/${ours && theirs ? (ours / theirs).toFixed(2) : "n/a"}`;
      });
      versus = ` ${ratios.join(" ")}`;
    }
    console.log(`${name}${unit}_${width}px ${at.join(" ")} ratio=${growth}${versus} ${samples.join(" ")}`);
  }
} catch (error) {
  failure = error;
} finally {
  rmSync(work, { recursive: true, force: true });
  rmSync(seedWork, { recursive: true, force: true });
}
if (failure) {
  console.error(String(failure.stack || failure));
  process.exit(1);
}
