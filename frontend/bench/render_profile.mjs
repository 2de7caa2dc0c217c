// What the page renders for a view switch and for a typed search, against
// the fake host in Debian's Chromium: the React commits each one makes, the
// components rendered in each (by name, from an unminified build), the state
// that changed, and Chromium's layout and style counts. Counts, not times:
// they tell which renders a change costs whatever the machine's load. The
// commits are read through React's developer-tools hook, installed before
// the page's scripts run; a state that changed is named by its component and
// the places of its hooks. Prints one line per action; asserts nothing.
//
// usage: node bench/render_profile.mjs   (PROFILE_ITEMS=10000, PROFILE_RUNS=2)
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { buildPages, frontendDir, launchBrowser, openPage, serveDist } from "../e2e/harness.mjs";

const count = Number(process.env.PROFILE_ITEMS ?? 10_000);
const runs = Number(process.env.PROFILE_RUNS ?? 2);
const items = Array.from({ length: count }, (_, index) => ({
  id: `item_${index}`,
  body: `Capture number ${index} with a little text`,
}));

// Runs in the page before its scripts. A fiber rendered in a commit is a new
// object with React's PerformedWork flag (1); one left from an earlier commit
// keeps its old flags, so fibers seen in the commit before are skipped.
const hook = () => {
  const commits = (window.__PROFILE__ = { commits: [], since: 0 });
  let earlier = new WeakSet();
  // A memo or forwardRef wrapper is named by what it wraps.
  const nameOf = (type) => {
    if (typeof type === "function") return type.displayName || type.name;
    if (!type || typeof type !== "object") return null;
    return type.displayName || nameOf(type.type ?? type.render);
  };
  // The places (in call order among all its hooks) of a function
  // component's state and reducer hooks that hold a new value; effect and
  // memo hooks are new objects on every render.
  const changedHooks = (fiber) => {
    const places = [];
    if (typeof fiber.type !== "function" && typeof fiber.type?.type !== "function") return places;
    let hook = fiber.memoizedState;
    let before = fiber.alternate.memoizedState;
    for (let place = 0; hook && before; hook = hook.next, before = before.next, place += 1) {
      if (hook.queue && hook.memoizedState !== before.memoizedState) places.push(place);
    }
    return places;
  };
  window.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
    supportsFiber: true,
    renderers: new Map(),
    inject: () => 1,
    checkDCE() {},
    onScheduleFiberRoot() {},
    onPostCommitFiberRoot() {},
    onCommitFiberRoot(_id, root) {
      const seen = new WeakSet();
      const rendered = {};
      const changed = [];
      let total = 0;
      const stack = [root.current.child];
      while (stack.length) {
        for (let fiber = stack.pop(); fiber; fiber = fiber.sibling) {
          seen.add(fiber);
          if (fiber.child) stack.push(fiber.child);
          const name = typeof fiber.type === "string" ? null : nameOf(fiber.type);
          if (!name || !(fiber.flags & 1) || earlier.has(fiber)) continue;
          rendered[name] = (rendered[name] ?? 0) + 1;
          total += 1;
          const places = fiber.alternate ? changedHooks(fiber) : [];
          if (places.length) changed.push(`${name}#${places.join(".")}`);
        }
      }
      earlier = seen;
      commits.commits.push({ at: performance.now() - commits.since, total, rendered, changed });
    },
  };
};

// An unminified build, so the components keep their names; the fake host as
// the browser suite builds it.
buildPages();
const root = mkdtempSync(join(tmpdir(), "quenvale-render-profile-"));
const vite = join(frontendDir, "node_modules", "vite", "bin", "vite.js");
execFileSync(process.execPath, [vite, "build", "--logLevel", "warn", "--minify", "false", "--outDir", root], {
  cwd: frontendDir,
  stdio: "inherit",
});
const { server, origin } = await serveDist(root);
const browser = await launchBrowser();
const page = await openPage(browser, origin, { items }, "", { width: 1600, height: 1000 }, hook);
await page.getByLabel(`Inbox ${count.toLocaleString("en-US")}`).waitFor();
const cdp = await page.context().newCDPSession(page);
await cdp.send("Performance.enable");
const counters = async () => {
  const { metrics } = await cdp.send("Performance.getMetrics");
  return Object.fromEntries(metrics.map((metric) => [metric.name, metric.value]));
};
const settled = () =>
  page.evaluate(
    () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 300)))),
  );

async function profile(label, act) {
  await settled();
  await page.evaluate(() => {
    window.__PROFILE__.commits.length = 0;
    window.__PROFILE__.since = performance.now();
  });
  const before = await counters();
  await act();
  await settled();
  const after = await counters();
  const { commits } = await page.evaluate(() => window.__PROFILE__);
  const counts = ["LayoutCount", "RecalcStyleCount"].map((key) => `${key}=${after[key] - before[key]}`);
  const each = commits.map(({ at, total, rendered, changed }) => {
    const top = Object.entries(rendered)
      .sort((a, b) => b[1] - a[1])
      .slice(0, 8)
      .map(([name, times]) => `${name}x${times}`);
    return `[+${at.toFixed(0)}ms ${total} rendered, state of ${changed.join(",") || "none"}: ${top.join(",")}]`;
  });
  console.log(`${label}: ${counts.join(" ")} commits=${commits.length} ${each.join(" ")}`);
}

const railButton = (view) => `.queue-rail .queue-button[aria-label^="${view} "]`;
for (let run = 0; run < runs; run += 1) {
  for (const view of ["Questions", "Starred", "Trash", "Inbox"]) {
    await profile(`switch_${view.toLowerCase()}`, async () => {
      await page.locator(railButton(view)).click();
      await page.waitForFunction(
        (button) => document.querySelector(button)?.classList.contains("selected"),
        railButton(view),
      );
    });
  }
  const wanted = `Capture number ${Math.floor(count / 2)} with a little text`;
  await profile("search", async () => {
    await page.locator('input[aria-label="Search captures"]').pressSequentially(`number ${Math.floor(count / 2)}`);
    await page.waitForFunction(
      (text) =>
        [...document.querySelectorAll(".search-result-row .item-row-body")].some((row) => row.textContent === text),
      wanted,
    );
  });
  await page.locator('[aria-label="Clear search"]').click();
}
await browser.close();
server.close();
rmSync(root, { recursive: true, force: true });
