// The workbench's actions in the real desktop program at two store sizes,
// driven through WebKitWebDriver (its automation mode): a small store beside a
// large one, each at a wide window and at one of 960 px, so what grows with
// the queue shows as a ratio. Seeds one database per size through the
// program's own commands (qv-invoke); every launch runs cold on a copy in a
// fresh HOME. Prints medians as key=value lines; asserts nothing.
//
// Timed from the click's event time to the frame after the page shows the
// outcome (a frame mark in the requestAnimationFrame callback after the change):
//   star_ms            Star on the first Inbox item, to the rail's Starred count
//   edit_save_ms       Save of an edited body, to the body shown
//   move_ms            choosing another Space in the item's picker, to its label
//   delete_next_ms     Delete and next, to the next item's body
//   switch_<view>_ms   a rail button, to its first row (or its empty text)
//   insights_ms        the Insights button, to its totals counting the store
// and, after the list actions, the resident memory of the program and of its
// web process (web_process_rss_mb), which holds the page; then again after Insights.
//
// usage: node actions.mjs <quenvale-desktop> <qv-invoke>   (BENCH_RUNS=3,
// BENCH_SIZES=100,10000, BENCH_WIDTHS=1600,960)
// Needs a display and a session bus: actions.sh provides both.
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { request as webdriverRequest, sleep, until as waitUntil } from "../../tests/e2e/webdriver_client.mjs";
import { captures, coldLaunch, invokeAll } from "./harness.mjs";

const [program, invoke] = process.argv.slice(2).map((path) => path && resolve(path));
if (!program || !invoke) throw new Error("usage: node actions.mjs <quenvale-desktop> <qv-invoke>");
const runs = Number(process.env.BENCH_RUNS ?? 3);
if (!Number.isInteger(runs) || runs < 1) throw new Error("BENCH_RUNS must be a positive number");
const numbers = (text) => text.split(",").map(Number);
const sizes = numbers(process.env.BENCH_SIZES ?? "100,10000");
const widths = numbers(process.env.BENCH_WIDTHS ?? "1600,960");
const height = 1000;

const bodyOf = (n) => `Capture number ${n} with a little text`;
const request = (url, method, body) => webdriverRequest(url, method, body, 120_000);
const until = (what, test, tries = 1500) => waitUntil(what, test, tries);
const median = (values) => {
  if (values.length === 0) return null;
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const fixed = (value) => (typeof value === "number" ? value.toFixed(1) : "nan");

const work = mkdtempSync(join(tmpdir(), "qv-actions-"));
const seedWork = mkdtempSync(join(existsSync("/dev/shm") ? "/dev/shm" : work, "qv-actions-seed-"));

// Left in the page just before a click: notes the click's event time and the
// frame after `ready(arg)` first holds (checked on every change and at once).
const probe = (ready) => `const ready = ${ready};
  const arg = arguments[0];
  const mark = (window.__qvMark = { clickedAt: null, paintedAt: null });
  const settle = (observer) => {
    if (mark.clickedAt === null || mark.paintedAt !== null || !ready(arg)) return;
    observer?.disconnect();
    requestAnimationFrame(() => (mark.paintedAt = performance.now()));
  };
  window.addEventListener("click", (event) => {
    if (mark.clickedAt !== null) return;
    const now = performance.now();
    mark.clickedAt = event.timeStamp > 0 && event.timeStamp <= now ? event.timeStamp : now;
  }, true);
  new MutationObserver((_, observer) => settle(observer)).observe(document, {
    subtree: true, childList: true, characterData: true, attributes: true,
  });`;
const WAIT = `const done = arguments[arguments.length - 1];
  const mark = window.__qvMark;
  const check = () => (mark.paintedAt !== null ? done(mark.paintedAt - mark.clickedAt) : setTimeout(check, 5));
  check();`;

const rail = (label) => `.queue-rail .queue-button[aria-label^="${label}"]`;
const SHOWS_BODY = `(wanted) => document.querySelector(".current-item-body")?.textContent === wanted`;
const EXISTS = `(selector) => document.querySelector(selector) !== null`;
// The rail button is selected and the list starts with the row wanted, or shows its empty text.
const VIEW_SHOWN = `([button, first]) => {
  if (!document.querySelector(button)?.classList.contains("selected")) return false;
  if (first === null) return document.querySelector(".item-list-panel .empty-state") !== null;
  return document.querySelector(".item-list .item-row .item-row-body")?.textContent === first;
}`;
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

async function seedStore(size) {
  const db = join(seedWork, `store-${size}`, "quenvale.sqlite");
  mkdirSync(dirname(db), { recursive: true });
  await invokeAll(invoke, db, join(seedWork, "home"), [
    { cmd: "create_space", args: { name: "Work" } },
    ...captures(size, bodyOf),
  ]);
  return db;
}

// One cold launch at one width on a copy of a seeded store; answers its figures.
async function measure(seeded, size, width, run) {
  const launch = await coldLaunch(join(work, `run-${run}-${size}-${width}`), seeded, program, request);
  try {
    const { s, script, asyncScript, find, click } = launch;
    const css = (selector) => find("css selector", selector);
    const button = (text) =>
      find("xpath", `//button[normalize-space(.)='${text}' and not(ancestor::*[contains(@class,'queue-rail')])]`);
    const shown = (ready, arg) => until(`${ready} ${JSON.stringify(arg)}`, async () => await script(`return (${ready})(arguments[0]);`, arg));
    const timed = async (target, ready, arg) => {
      await script(probe(ready), arg);
      await click(await target());
      return asyncScript(WAIT);
    };

    await request(`${s}/window/rect`, "POST", { width, height }).catch((error) => {
      throw new Error(`the window could not be sized to ${width}x${height}: ${error}`);
    });
    await shown(EXISTS, `.queue-rail .queue-button[aria-label="Inbox ${size}"]`);
    await shown(SHOWS_BODY, bodyOf(0));
    const figures = {};

    figures.star = await timed(() => button("Star"), EXISTS, `.queue-rail .queue-button[aria-label="Starred 1"]`);

    await click(await button("Edit"));
    const editor = await css('[aria-label="Current item body"]');
    await request(`${s}/element/${editor}/value`, "POST", { text: " edited" });
    figures.edit_save = await timed(() => button("Save"), SHOWS_BODY, `${bodyOf(0)} edited`);

    await click(await css('[aria-label^="Current item Space: "]'));
    await shown(EXISTS, '[aria-label="Current item Space picker"]');
    figures.move = await timed(
      () => find("xpath", `//*[@aria-label='Current item Space picker']//button[.//*[normalize-space(.)='Work'] or normalize-space(.)='Work']`),
      EXISTS,
      '[aria-label="Current item Space: Work"]',
    );

    figures.delete_next = await timed(() => button("Delete and next"), SHOWS_BODY, bodyOf(1));

    // Starred is empty again: its one item went to the Trash.
    const views = [["Questions", null], ["Starred", null], ["Trash", `${bodyOf(0)} edited`], ["Inbox", bodyOf(1)]];
    for (const [view, first] of views) {
      figures[`switch_${view.toLowerCase()}`] = await timed(() => css(rail(`${view} `)), VIEW_SHOWN, [rail(`${view} `), first]);
    }

    // The memory of the lists shown, before Insights reads its aggregate.
    await sleep(500);
    const pid = launch.pid();
    const webRss = () => {
      const web = webProcesses(pid).map(rssMb).filter((value) => value !== null);
      return web.length ? Math.max(...web) : null;
    };
    figures.program_rss_mb = rssMb(pid);
    figures.web_process_rss_mb = webRss();

    try {
      figures.insights = await timed(() => css(rail("Insights")), INSIGHTS_SHOWN, `${size} captured`);
      figures.web_process_rss_after_insights_mb = webRss();
    } catch (error) {
      console.error(`  Insights at ${size} items failed: ${error.message || error}`);
    }
    await request(s, "DELETE").catch(() => undefined);
    return figures;
  } finally {
    await launch.end();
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
  const figures = {};
  for (let run = 1; run <= runs; run += 1) {
    // Interleaved, so a change in the machine's load reaches every size alike.
    for (const width of widths) {
      for (const size of sizes) {
        try {
          const one = await measure(seeded[size], size, width, run);
          for (const [key, value] of Object.entries(one)) {
            if (typeof value !== "number") continue;
            ((figures[`${key}|${width}`] ??= {})[size] ??= []).push(value);
          }
          console.error(`  run ${run} ${size} items ${width}px: ${Object.entries(one).map(([k, v]) => `${k}=${fixed(v)}`).join(" ")}`);
        } catch (error) {
          console.error(`  run ${run} ${size} items ${width}px failed: ${error.stack || error}`);
        }
      }
    }
  }
  const [small, large] = [sizes[0], sizes[sizes.length - 1]];
  for (const [key, bySize] of Object.entries(figures)) {
    const [name, width] = key.split("|");
    const unit = name.endsWith("_mb") ? "" : "_ms";
    const [a, b] = [median(bySize[small] ?? []), median(bySize[large] ?? [])];
    const ratio = a && b ? (b / a).toFixed(2) : "n/a";
    console.log(
      `${name}${unit}_${width}px at_${small}=${fixed(a)} at_${large}=${fixed(b)} ratio=${ratio} ` +
        `samples_${small}=${(bySize[small] ?? []).map(fixed).join(",")} samples_${large}=${(bySize[large] ?? []).map(fixed).join(",")}`,
    );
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
