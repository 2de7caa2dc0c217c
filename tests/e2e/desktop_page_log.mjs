// A page log line of 50 MiB, then 200 more page calls, in the real program
// under Xvfb: the line is refused unread, every call is answered, arguments
// past a command's cap are refused with their size, the program
// keeps running, a long line is cut to its bound with a marker and the log's
// files stay small; large
// answers and events come back whole and the page keeps its web process.
// Run: node desktop_page_log.mjs <quenvale-desktop>.
import { readdirSync, statSync, readFileSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { programRun } from "./program.mjs";
import { alive, pageScripts, request, until } from "./webdriver_client.mjs";

const program = process.argv[2];
if (!program) throw new Error("usage: desktop_page_log.mjs <quenvale-desktop>");

const e2e = programRun("qv-desktop-page-log-");
const { base, check } = e2e;
const logs = join(base, "home", ".local/state/com.quenvale.desktop/logs");

async function main() {
  const app = await e2e.start(program);
  // Making, sending and reading 50 MiB takes a while on a busy machine: the
  // scripts get four minutes instead of the driver's 30 s.
  await request(`${app.session}/timeouts`, "POST", { script: 240000 });
  const { value } = pageScripts(app.session, 250000);
  await until("the main page", async () => app.output().includes("page loaded label=main"));

  // The host tells the size from the script string's length and refuses the
  // text before converting it; a call right after it is answered.
  await check("a 50 MiB log line is refused unread and 200 calls after it are all answered", async () => {
    const answers = await value(`
      const huge = "x".repeat(50 * 1024 * 1024);
      const logged = host.invoke("record_renderer_log", { level: "warn", message: huge, context: "size=50MiB" })
        .then(() => "logged", (e) => String(e));
      const next = host.invoke("get_app_version", {});
      const versions = await Promise.all(Array.from({ length: 200 }, () => host.invoke("get_app_version", {})));
      return { logged: await logged, next: (await next).version, versions: versions.map((v) => v.version) };`);
    assert.match(answers.logged,
      /^arguments of record_renderer_log are 524288\d\d bytes or more: at most 262144 are taken$/);
    assert.equal(answers.next, "0.3.0");
    assert.equal(answers.versions.length, 200);
    assert.ok(answers.versions.every((v) => v === "0.3.0"));
    assert.ok(alive(app.pid()), "the program ended");
  });

  // Every command has a cap: one without a larger cap of its own takes 64 KiB,
  // and a header (the command's name) is read to 256 KiB at most.
  await check("arguments past a command's cap and an over-long name are refused with their sizes", async () => {
    const refusals = await value(`
      const refused = (p) => p.then(() => "answered", (e) => String(e));
      return [
        await refused(host.invoke("list_spaces", { includeArchived: false, extra: "e".repeat(64 * 1024) })),
        await refused(host.invoke("n".repeat(300 * 1024), {})),
        (await host.invoke("list_spaces", { includeArchived: false, extra: "e".repeat(60 * 1024) })).length > 0,
      ];`);
    assert.deepEqual(refusals, [
      "arguments of list_spaces are 65572 bytes or more: at most 65536 are taken",
      `host message header is ${300 * 1024 + 67} bytes or more: at most 262144 are read`,
      true,
    ]);
  });

  // What another call waits while a page sends a huge log line, the figure
  // the run prints (no bound on it here: timings belong to benchmarks).
  await check("a call made while a huge log line is sent is answered", async () => {
    const figures = await value(`
      const timed = async (n) => {
        const line = "A".repeat(n);
        const sent = host.invoke("record_renderer_log", { level: "info", message: line }).catch(() => null);
        const t0 = performance.now();
        await host.invoke("get_app_version", {});
        const waited = performance.now() - t0;
        await sent;
        return Math.round(waited);
      };
      return { kib: await timed(1024), mib10: await timed(10 * 1024 * 1024), mib50: await timed(50 * 1024 * 1024) };`);
    console.log(`get_app_version during a page log line: 1 KiB ${figures.kib} ms, 10 MiB ${figures.mib10} ms, ` +
      `50 MiB ${figures.mib50} ms`);
    assert.ok(alive(app.pid()), "the program ended");
  });

  await check("a long line is cut to 16 KiB with a marker and the log files stay near 1 MiB", async () => {
    await value(`
      return host.invoke("record_renderer_log", { level: "warn", message: "x".repeat(200 * 1024), context: "size=200KiB" });`);
    const text = readFileSync(join(logs, "quenvale.log"), "utf8");
    const line = text.split("\n").find((l) => l.includes("[quenvale_desktop::renderer][WARN] xxx"));
    assert.ok(line, "no renderer line");
    const body = line.slice(line.indexOf("[WARN] ") + 7);
    assert.ok(body.length <= 16 * 1024, `${body.length} bytes`);
    assert.ok(body.endsWith(" [cut: 204820 bytes in all]"), body.slice(-60));
    // More than one file's worth of lines (each under the argument cap, so no
    // single line could pass 1 MiB): the log rotates, and no file grows past it.
    await value(`
      for (let i = 0; i < 70; i++) {
        await host.invoke("record_renderer_log", { level: "warn", message: "r".repeat(20 * 1024) });
      }
      return null;`);
    const files = readdirSync(logs);
    assert.ok(files.some((name) => name.startsWith("quenvale") && name !== "quenvale.log"), `no rotated log: ${files}`);
    for (const name of files) {
      assert.ok(statSync(join(logs, name)).size <= 1024 * 1024, `${name}: ${statSync(join(logs, name)).size}`);
    }
  });

  // An error text past the parcel bound (64 KiB); the host run sends one of 8 MiB.
  await check("a large error answer comes back whole", async () => {
    const length = await value(`
      const big = "y".repeat(200 * 1024);
      return host.invoke(big, {}).then(() => 0, (e) => e.message.length);`);
    assert.equal(length, "Command  not found".length + 200 * 1024);
    assert.ok(alive(app.pid()), "the program ended");
  });

  // A body at the capture limit travels in the capture's event to both pages and
  // in every list answer after it; such answers once reached the page as nothing
  // and then ended its web process.
  await check("a 1 MiB capture, then lists of it, all answer and the page stays", async () => {
    const result = await value(`
      window.__samePage = true;
      const body = "word ".repeat(1024 * 1024 / 5).padEnd(1024 * 1024, ".");
      const heard = [];
      const off = host.listen("quenvale://items-changed", (p) => heard.push(p.body?.length));
      const item = await host.invoke("capture_item", { body, queueId: null, spaceId: "space_general", source: "e2e" });
      off();
      const lengths = [];
      for (let i = 0; i < 6; i++) {
        const items = await host.invoke("list_items", { view: "inbox", spaceId: "space_general" });
        lengths.push(items.find((i) => i.id === item.id).body.length);
      }
      return { heard, lengths };`);
    assert.deepEqual(result.heard, [1024 * 1024]);
    assert.deepEqual(result.lengths, Array(6).fill(1024 * 1024));
    // The workbench shows the new item too, from the same answers.
    await until("the workbench to list the item", async () =>
      value(`return document.body.textContent.includes("word word word");`));
    assert.equal(await value(`return window.__samePage === true;`), true);
    assert.ok(!app.output().includes("web process"), "a web process ended");
    assert.ok(alive(app.pid()), "the program ended");
  });
}

await e2e.finish(main);
