// The program's memory over one capture of 25 MiB file drafts through the real
// bridge: the automation build under WebKitWebDriver, a private session bus and
// Xvfb. Each round captures `count` drafts from the main window's page, sent as
// the page sends them (staged ahead in pieces, or inline inside the command),
// and reports the program's (the UI process's) resident memory before, its peak
// during the capture (VmHWM after a reset), and after it, in MiB.
// Run: xvfb-run -a dbus-run-session -- node capture_memory.mjs <quenvale-desktop> [counts] [staged|inline]
import { readFileSync, writeFileSync } from "node:fs";
import { resolve } from "node:path";
import { programRun } from "../../tests/e2e/program.mjs";
import { pageScripts, sleep, until } from "../../tests/e2e/webdriver_client.mjs";

const program = process.argv[2] && resolve(process.argv[2]);
if (!program) throw new Error("usage: capture_memory.mjs <quenvale-desktop> [1,3,10] [staged|inline]");
const counts = (process.argv[3] ?? "1,3,10").split(",").map(Number);
const how = process.argv[4] ?? "staged";

const mib = (kib) => Math.round(kib / 1024);
function status(pid) {
  const text = readFileSync(`/proc/${pid}/status`, "utf8");
  const field = (name) => Number((text.match(new RegExp(`^${name}:\\s+(\\d+)`, "m")) || [])[1] ?? 0);
  return { rss: field("VmRSS"), hwm: field("VmHWM") };
}

const run = programRun("qv-capture-memory-");
await run.finish(async () => {
  const app = await run.start(program, { env: { WEBKIT_DISABLE_DMABUF_RENDERER: "1" } });
  const { value } = pageScripts(app.session, 600000);
  await until("the page's bridge", async () => (await value("return typeof host.invoke;")) === "function");
  const pid = app.pid();
  // The drafts are made once in the page and kept there, as a page holds them.
  await value(`
    const bytes = new Uint8Array(25 * 1024 * 1024);
    let x = 2463534242;
    for (let i = 0; i < bytes.length; i++) { x ^= x << 13; x ^= x >>> 17; x ^= x << 5; bytes[i] = x & 255; }
    let text = "";
    for (let at = 0; at < bytes.length; at += 3 * 16384) {
      text += btoa(String.fromCharCode.apply(null, bytes.subarray(at, at + 3 * 16384)));
    }
    window.__draftText = text;
    return text.length;`);
  await sleep(3000);
  const rows = [];
  for (const count of counts) {
    const before = status(pid);
    writeFileSync(`/proc/${pid}/clear_refs`, "5");
    const answer = await value(`
      const drafts = [];
      for (let i = 0; i < ${count}; i++) {
        drafts.push({ mode: "file", kind: "file", mimeType: "application/octet-stream",
                      originalFilename: "d" + i + ".dat", bytesBase64: window.__draftText, width: 0, height: 0 });
      }
      const staging = ${how === "staged" ? "host.draftStaging" : "null"};
      const args = (assets) => ({ body: "memory ${count}", queueId: null, spaceId: null, source: "bench", assets });
      if (!staging) {
        try { return (await host.invoke("capture_item_with_assets", args(drafts))).assets.length; }
        catch (e) { return "refused: " + e; }
      }
      const ids = [];
      try {
        const staged = [];
        for (const draft of drafts) {
          let id = "";
          for (let at = 0; at === 0 || at < draft.bytesBase64.length; at += staging.pieceChars) {
            id = await staging.stage(id, draft.bytesBase64.slice(at, at + staging.pieceChars));
            if (at === 0) ids.push(id);
          }
          staged.push({ ...draft, bytesBase64: staging.referencePrefix + id });
        }
        return (await host.invoke("capture_item_with_assets", args(staged))).assets.length;
      } catch (e) {
        return "refused: " + e;
      } finally {
        for (const id of ids) staging.discard(id).catch(() => {});
      }`);
    const peak = status(pid).hwm;
    await sleep(5000);
    const after = status(pid);
    rows.push({ count, answer, start: mib(before.rss), peak: mib(peak), after: mib(after.rss) });
    console.log(`${how} ${count} x 25 MiB: ${typeof answer === "number" ? `${answer} attachments` : answer}; ` +
      `UI process RSS ${mib(before.rss)} -> peak ${mib(peak)} -> ${mib(after.rss)} MiB`);
  }
  await app.close();
});
