// What one look costs in the paint of a view switch: one cold launch of the
// real program on a seeded store, then the rail's Trash and Inbox buttons in
// turn, with each set of style rules (a JSON file of [name, css] pairs; the
// first is usually "none" with an empty css) added to the page for a round,
// the sets in a turning order, so the machine's load reaches them alike.
// Timed as the actions benchmark times a switch (harness.mjs paintMark).
// Prints the median painted and ready figures per set, the processor time a
// pair of switches took in the program (with its web processes) and in the X
// server, and, over the whole run, the time per pair in each thread by its
// process and name (unnamed threads split into each process's main thread and
// the rest), which says where a switch's time goes; asserts nothing.
//
// usage: node paint_probe.mjs <quenvale-desktop> <store.sqlite> <rules.json> [rounds]
// (BENCH_WIDTHS=1600; a display and a session bus: run under xvfb-run and dbus-run-session)
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { request as webdriverRequest, until as waitUntil } from "../../tests/e2e/webdriver_client.mjs";
import { coldLaunch, paintMark } from "./harness.mjs";

const [program, store, rulesFile, roundsText] = process.argv.slice(2);
if (!program || !store || !rulesFile) throw new Error("usage: node paint_probe.mjs <program> <store> <rules.json> [rounds]");
const rules = JSON.parse(readFileSync(rulesFile, "utf8"));
const rounds = Number(roundsText ?? 10);
const width = Number(process.env.BENCH_WIDTHS ?? 1600);
const request = (url, method, body) => webdriverRequest(url, method, body, 120_000);
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const rail = (label) => `.queue-rail .queue-button[aria-label^="${label}"]`;
const SELECTED = `([button]) => document.querySelector(button)?.classList.contains("selected") &&
  document.querySelector(".item-list-panel .empty-state, .item-list .item-row") !== null`;

// The processor time (clock ticks) of the program, its descendants (the web
// process paints the page) and the display's X server, which draws the frames.
function cpuTicks(root) {
  const parents = new Map();
  const ticks = new Map();
  let server = null;
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      parents.set(Number(entry), Number(fields[1]));
      ticks.set(Number(entry), Number(fields[11]) + Number(fields[12]));
      if (stat.includes("(Xvfb)")) {
        const args = readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0");
        if (args.includes(process.env.DISPLAY)) server = Number(entry);
      }
    } catch {
      // gone meanwhile
    }
  }
  const within = (pid) => {
    for (let at = pid; at > 1; at = parents.get(at) ?? 0) if (at === root) return true;
    return false;
  };
  let program = 0;
  for (const [pid, t] of ticks) if (within(pid)) program += t;
  return { program, server: server === null ? 0 : ticks.get(server) };
}

// Clock ticks per thread of the program and its descendants, by "process/thread" name.
function threadTicks(root) {
  const found = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      let at = Number(entry);
      while (at > 1 && at !== root) {
        const stat = readFileSync(`/proc/${at}/stat`, "utf8");
        at = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      }
      if (at !== root) continue;
      const owner = readFileSync(`/proc/${entry}/comm`, "utf8").trim();
      for (const task of readdirSync(`/proc/${entry}/task`)) {
        const stat = readFileSync(`/proc/${entry}/task/${task}/stat`, "utf8");
        const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
        const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
        const unnamed = name === owner ? (task === entry ? "#main" : "#others") : "";
        const key = `${owner}/${name}${unnamed}`;
        found.set(key, (found.get(key) ?? 0) + Number(fields[11]) + Number(fields[12]));
      }
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

const work = mkdtempSync(join(tmpdir(), "qv-paint-probe-"));
const launch = await coldLaunch(join(work, "run"), resolve(store), resolve(program), request);
try {
  const { s, script, asyncScript, find, click } = launch;
  await request(`${s}/window/rect`, "POST", { width, height: 1000 });
  await waitUntil("the list", async () => script(`return document.querySelector(".item-list .item-row") !== null;`), 1500);
  await script(`const s = document.createElement("style"); s.id = "qv-probe"; document.head.append(s);`);
  const figures = Object.fromEntries(rules.map(([name]) => [name, { trash: [], inbox: [], trash_ready: [], inbox_ready: [] }]));
  const ticks = Object.fromEntries(rules.map(([name]) => [name, { program: 0, server: 0 }]));
  const threadsBefore = threadTicks(launch.pid());
  for (let round = 0; round < rounds; round += 1) {
    const order = rules.map((_, i) => rules[(i + round) % rules.length]);
    for (const [name, css] of order) {
      await script(`document.getElementById("qv-probe").textContent = arguments[0];`, css);
      const before = cpuTicks(launch.pid());
      for (const view of ["Trash", "Inbox"]) {
        await script(paintMark.probe(SELECTED), [rail(`${view} `)]);
        await click(await find("css selector", rail(`${view} `)));
        const times = await asyncScript(paintMark.wait);
        figures[name][view.toLowerCase()].push(times.painted);
        figures[name][`${view.toLowerCase()}_ready`].push(times.ready);
      }
      const after = cpuTicks(launch.pid());
      ticks[name].program += after.program - before.program;
      ticks[name].server += after.server - before.server;
    }
  }
  const threadsAfter = threadTicks(launch.pid());
  const spent = [...threadsAfter].map(([key, t]) => [key, t - (threadsBefore.get(key) ?? 0)]).filter(([, t]) => t > 0);
  spent.sort((a, b) => b[1] - a[1]);
  console.log(`threads_cpu_ms_per_pair ${spent.map(([key, t]) => `${key}=${((t * 10) / rounds / rules.length).toFixed(1)}`).join(" ")}`);
  for (const [name, byView] of Object.entries(figures)) {
    const line = Object.entries(byView).map(([view, values]) => `${view}=${median(values).toFixed(1)}`);
    const perPair = (t) => ((t * 1000) / 100 / rounds).toFixed(1);
    console.log(`${name} ${line.join(" ")} program_cpu_ms=${perPair(ticks[name].program)} server_cpu_ms=${perPair(ticks[name].server)}`);
  }
  await request(s, "DELETE").catch(() => undefined);
} finally {
  await launch.end();
  rmSync(work, { recursive: true, force: true });
}
