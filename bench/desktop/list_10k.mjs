// The 10,000-item Inbox in the real desktop program, driven through
// WebKitWebDriver (its automation mode). Seeds one database through the
// program's own capture command (qv-invoke), then for every run copies it
// into a fresh HOME and launches the program cold. Prints medians as
// key=value lines; asserts nothing.
//
//   cold_first_paint_ms         launch stamp to the page's first contentful
//                               paint, for scale
//   cold_first_row_polled_ms    launch stamp to the first poll (every 20 ms,
//                               a small script through the driver) that finds
//                               a list row in the page; an upper bound on its
//                               presence (its frame may come a little later)
//   cold_first_row_observed_ms  launch stamp to the frame after the first row
//                               was added, seen by an observer the first poll
//                               on the loaded page installs; only runs where
//                               it was in place before any row existed count
//   switch_to_inbox_ms          click on Inbox, coming from an empty
//                               Questions, to the frame that paints its first
//                               row
//   host_list_inbox_ms          one Inbox list call from the page through its
//                               bridge to the parsed answer, for scale
//   page_parse_list_answer_ms   JSON.parse of an answer that size in the page
//   list_answer_bytes           its size (UTF-16 code units)
//   select_far_item_ms          click on the row of capture 5000 (scrolled
//                               into view first) to the frame that paints its
//                               body as the current item
//
// Page times are the page's own clock (WebKit rounds it to whole
// milliseconds); the click's start is its event time.
// A frame mark is taken in the requestAnimationFrame callback that follows
// the change, as in frontend/bench/list_bench.mjs.
//
// With a third program (another build of quenvale-desktop, say the one before
// a change) each run launches both in turn on copies of the same database,
// and every line adds its median, samples and the ratio ours / baseline.
//
// usage: node list_10k.mjs <quenvale-desktop> <qv-invoke> [<baseline quenvale-desktop>]   (BENCH_RUNS=5)
// Needs a display and a session bus: list_10k.sh provides both.
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { request as webdriverRequest, sleep, until as waitUntil } from "../../tests/e2e/webdriver_client.mjs";
import { scrollToCapture } from "../../frontend/bench/scrollToCapture.mjs";
import { captures, coldLaunch, invokeAll } from "./harness.mjs";

const [program, invoke, baseline] = process.argv.slice(2).map((path) => path && resolve(path));
if (!program || !invoke) throw new Error("usage: node list_10k.mjs <quenvale-desktop> <qv-invoke> [<baseline>]");
const runs = Number(process.env.BENCH_RUNS ?? 5);
if (!Number.isInteger(runs) || runs < 1) throw new Error("BENCH_RUNS must be a positive number");

const count = 10_000;
const target = 5_000;
const bodyOf = (n) => `Capture number ${n} with a little text`;
const ROW = ".item-list .item-row";
const request = (url, method, body) => webdriverRequest(url, method, body, 120_000);
const median = (values) => {
  if (values.length === 0) return "nan";
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const fixed = (value, digits = 1) => (typeof value === "number" ? value.toFixed(digits) : value);

const work = mkdtempSync(join(tmpdir(), "qv-list-10k-"));
// Every capture commits on its own; on a memory file system the seeding takes
// seconds instead of a minute. The runs read copies on the ordinary one.
const seedWork = mkdtempSync(join(existsSync("/dev/shm") ? "/dev/shm" : work, "qv-list-10k-seed-"));

// One database with the whole Inbox, written by the capture command one item
// at a time, as the program itself writes them.
async function seed(db) {
  mkdirSync(dirname(db), { recursive: true });
  await invokeAll(invoke, db, join(seedWork, "home"), captures(count, bodyOf));
}

// Run by every poll during start-up. On the loaded page (not the blank one
// before it) the first poll that sees no row yet leaves an observer behind
// that stamps the frame after the first row is added.
const POLL = `const now = performance.timeOrigin + performance.now();
  const row = document.querySelector(arguments[0]);
  if (location.protocol !== "about:" && !window.__qvColdProbe && !row) {
    const probe = (window.__qvColdProbe = { painted: null });
    new MutationObserver((_, observer) => {
      if (!document.querySelector(arguments[0])) return;
      observer.disconnect();
      requestAnimationFrame(() => (probe.painted = performance.timeOrigin + performance.now()));
    }).observe(document, { subtree: true, childList: true });
  }
  return { now, row: !!row, painted: window.__qvColdProbe ? window.__qvColdProbe.painted : null };`;

// Left in the page just before a click: notes the click's event time and the
// frame after `ready()` first holds. Answered by WAIT once that frame ran.
const probe = (ready) => `const ready = ${ready};
  const mark = (window.__qvMark = { clickedAt: null, paintedAt: null });
  window.addEventListener("click", (event) => {
    if (mark.clickedAt !== null) return;
    const now = performance.now();
    mark.clickedAt = event.timeStamp > 0 && event.timeStamp <= now ? event.timeStamp : now;
  }, true);
  new MutationObserver((_, observer) => {
    if (mark.clickedAt === null || !ready(arguments[0])) return;
    observer.disconnect();
    requestAnimationFrame(() => (mark.paintedAt = performance.now()));
  }).observe(document, { subtree: true, childList: true, characterData: true });`;
// For scale: one round trip of the Inbox's list command from the page, the
// host's part of showing it (the store's read, its JSON, the bridge and the
// page's parse), as the page's own bridge makes it.
const LIST = `const done = arguments[arguments.length - 1];
  const start = performance.now();
  window.__QUENVALE_HOST__.invoke("list_items", { view: "inbox", spaceId: null }).then(
    (items) => {
      const ms = performance.now() - start;
      // The page's share of it: parsing the answer's JSON text, as the bridge does.
      const text = JSON.stringify(items);
      const parseStart = performance.now();
      JSON.parse(text);
      done({ ms, parse: performance.now() - parseStart, bytes: text.length, items: Array.isArray(items) ? items.length : -1 });
    },
    (error) => done({ error: String(error) }));`;
const WAIT = `const done = arguments[arguments.length - 1];
  const mark = window.__qvMark;
  const check = () => (mark.paintedAt !== null ? done(mark.paintedAt - mark.clickedAt) : setTimeout(check, 5));
  check();`;
const FIRST_INBOX_ROW = `() => /^Capture number /.test(document.querySelector("${ROW} .item-row-body")?.textContent ?? "")`;
const SHOWS = `(wanted) => document.querySelector(".current-item-body")?.textContent === wanted`;

// The list mounts only the rows in view; the page scrolls the wanted one in.
const SCROLL = `const [wanted, total, done] = arguments;
  (${scrollToCapture})({ wanted, total }).then(done, (error) => done(String(error)));`;

// Start-up with a long Inbox can take a while on a loaded machine.
const until = (what, test, tries = 1200) => waitUntil(what, test, tries);

// One cold launch on a copy of the seeded database; answers its figures.
async function measure(seeded, run, binary) {
  const dir = join(work, `run-${run}-${binary === program ? "ours" : "baseline"}`);
  const launch = await coldLaunch(dir, seeded, binary, request);
  try {
    const { s, script, asyncScript, find, click } = launch;
    const launchedMs = launch.launchedMs();

    // (a) cold launch to the first row.
    let seen;
    for (let i = 0; ; i += 1) {
      seen = await script(POLL, ROW).catch(() => null);
      if (seen?.row) break;
      if (i > 3000) throw new Error("no list row ever showed");
      await sleep(20);
    }
    const polled = seen.now - launchedMs;
    let observed = null;
    if (await script("return !!window.__qvColdProbe;")) {
      await until("the observed first row", async () => (await script(POLL, ROW))?.painted !== null);
      observed = (await script(POLL, ROW)).painted - launchedMs;
    }

    // For scale: the page's first contentful paint on the same launch.
    const fcp = await script(`const entry = performance.getEntriesByName("first-contentful-paint")[0];
      return entry ? performance.timeOrigin + entry.startTime : null;`);
    const painted = typeof fcp === "number" ? fcp - launchedMs : null;

    const railButton = (label) => `.queue-rail .queue-button[aria-label^="${label} "]`;
    await until("the whole Inbox", async () => !!(await script(
      "return document.querySelector(arguments[0]);", `.queue-rail .queue-button[aria-label="Inbox ${count.toLocaleString("en-US")}"]`)));

    // (b) from Questions (empty) back to the Inbox.
    await click(await find("css selector", railButton("Questions")));
    await until("the Questions view", async () => await script(
      "return document.querySelector(arguments[0])?.classList.contains('selected') && !document.querySelector(arguments[1]);",
      railButton("Questions"), ROW));
    const inbox = await find("css selector", railButton("Inbox"));
    await script(probe(FIRST_INBOX_ROW));
    await click(inbox);
    const switched = await asyncScript(WAIT);
    const listed = await asyncScript(LIST);
    if (listed.items !== count) throw new Error(`the Inbox list command answered ${JSON.stringify(listed)}`);

    // (c) a row far down the list.
    const scrolled = await asyncScript(SCROLL, target, count);
    if (scrolled !== true) throw new Error(`capture ${target} never came into view: ${scrolled}`);
    const row = await find("xpath",
      `//*[contains(concat(' ', normalize-space(@class), ' '), ' item-list ')]//*[contains(concat(' ', normalize-space(@class), ' '), ' item-row ')][.//*[normalize-space(.)='${bodyOf(target)}']]`);
    await script(probe(SHOWS), bodyOf(target));
    await click(row);
    const selected = await asyncScript(WAIT);

    await request(s, "DELETE").catch(() => undefined);
    return { painted, polled, observed, switched, listed: listed.ms, parsed: listed.parse, selected, bytes: listed.bytes };
  } finally {
    await launch.end();
  }
}

let failure;
try {
  const seeded = join(seedWork, "data", "quenvale.sqlite");
  const seedStart = performance.now();
  await seed(seeded);
  console.error(`seeded ${count} Inbox items in ${((performance.now() - seedStart) / 1000).toFixed(1)} s`);
  const fresh = () => ({ painted: [], polled: [], observed: [], switched: [], listed: [], parsed: [], selected: [], bytes: [] });
  const builds = baseline ? [["ours", program, fresh()], ["baseline", baseline, fresh()]] : [["ours", program, fresh()]];
  for (let run = 1; run <= runs; run += 1) {
    // Interleaved, so a change in the machine's load reaches both alike.
    for (const [name, binary, figures] of builds) {
      try {
        const one = await measure(seeded, run, binary);
        for (const [key, value] of Object.entries(one)) if (typeof value === "number") figures[key].push(value);
        console.error(`  run ${run} ${name}: ${Object.entries(one).map(([k, v]) => `${k}=${fixed(v, k === "bytes" ? 0 : 1)}`).join(" ")}`);
      } catch (error) {
        console.error(`  run ${run} ${name} failed: ${error.stack || error}`);
      }
    }
  }
  const line = (key, field, digits = 1) => {
    const [ours, base] = builds.map(([, , figures]) => figures[field]);
    const shown = (values) => values.map((value) => fixed(value, digits)).join(",");
    let text = `${key}=${fixed(median(ours), digits)} runs=${ours.length} samples=${shown(ours)}`;
    if (base) {
      const ratio = typeof median(base) === "number" && median(base) > 0 && typeof median(ours) === "number"
        ? (median(ours) / median(base)).toFixed(2) : "n/a";
      text += ` baseline=${fixed(median(base), digits)} baseline_samples=${shown(base)} ratio=${ratio}`;
    }
    console.log(text);
  };
  line(`inbox_${count}_cold_first_paint_ms`, "painted");
  line(`inbox_${count}_cold_first_row_polled_ms`, "polled");
  line(`inbox_${count}_cold_first_row_observed_ms`, "observed");
  line(`inbox_${count}_switch_to_inbox_ms`, "switched");
  line(`inbox_${count}_host_list_inbox_ms`, "listed");
  line(`inbox_${count}_page_parse_list_answer_ms`, "parsed");
  line(`inbox_${count}_list_answer_bytes`, "bytes", 0);
  line(`inbox_${count}_select_far_item_ms`, "selected");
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
