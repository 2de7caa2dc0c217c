// Drives the host probe through WebKitWebDriver (W3C WebDriver over HTTP on
// 127.0.0.1) and checks the page bridge, events, the asset scheme and the
// navigation lock. Run under xvfb-run: node host_e2e.mjs <host_probe>.
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import { alive, checklist, pageScripts, request, sleep, startDriver, stop, stopDriver } from "./webdriver_client.mjs";

const probe = process.argv[2];
if (!probe) throw new Error("usage: host_e2e.mjs <host_probe>");

const base = mkdtempSync(join(tmpdir(), "qv-host-e2e-"));
const home = join(base, "home");
const dataRoot = join(base, "data");
const items = join(dataRoot, "assets", "items", "item_1");
mkdirSync(home, { recursive: true });
mkdirSync(items, { recursive: true });
mkdirSync(join(dataRoot, "cache", "assets", "items"), { recursive: true });
const png = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==",
  "base64");
writeFileSync(join(items, "dot one.png"), png);
writeFileSync(join(base, "outside.png"), png);
writeFileSync(join(dataRoot, "quenvale.sqlite"), "not for pages");
symlinkSync(join(base, "outside.png"), join(items, "link.png"));

let driver;
let driverOutput = "";
const { failures, check } = checklist();

function probePid() {
  try {
    return Number(readFileSync(join(dataRoot, "probe.pid"), "utf8").trim());
  } catch {
    return 0;
  }
}

async function main() {
  let root;
  ({ root, child: driver } = await startDriver({
    ...process.env,
    HOME: home,
    XDG_RUNTIME_DIR: base,
    NO_AT_BRIDGE: "1",
    QV_INVOKE_DIALOG_PATHS: "/tmp/a b.png:/tmp/c.pdf",
  }, (text) => { driverOutput += text; }));

  const session = await request(`${root}/session`, "POST", {
    capabilities: {
      alwaysMatch: {
        "webkitgtk:browserOptions": { binary: probe, args: [`--data-root=${dataRoot}`] },
      },
    },
  });
  const s = `${root}/session/${session.sessionId}`;
  const { run, value } = pageScripts(s);

  // Wait for the page to have loaded with the injected object.
  for (let i = 0; ; i++) {
    const ready = await value(`return !!window.__QUENVALE_HOST__ && document.readyState === "complete";`);
    if (ready) break;
    if (i > 100) throw new Error("page never became ready");
    await sleep(100);
  }

  await check("the main page is on the app scheme and knows its window", async () => {
    assert.equal(await value(`return location.href;`), "quenvale://localhost/index.html");
    assert.equal(await value(`return host.windowLabel;`), "main");
    assert.equal(await value(`return Object.isFrozen(host);`), true);
    const rect = await request(`${s}/window/rect`, "GET");
    assert.deepEqual([rect.width, rect.height], [1120, 720]);
    // With the real front end embedded (not the placeholder), its module ran under the page's policy.
    if (await value(`return !!document.querySelector("script[type=module]");`)) {
      assert.equal(await value(`return document.body.dataset.surface;`), "workbench");
    }
  });

  await check("a command answers with its JSON value, hostile texts intact", async () => {
    const args = { text: `</script><script>x()</script> "q" \\ \u2028`, n: 3, list: [true, null] };
    assert.deepEqual(await value(`return host.invoke("probe_echo", ${JSON.stringify(args)});`), args);
    assert.equal(await value(`return host.invoke("probe_label");`), "main");
    assert.equal(await value(`return host.invoke("probe_task");`), "from the pool");
    assert.equal(await value(`return host.invoke("probe_main_thread");`), false);
  });

  // Answers of megabytes once reached the page as nothing or ended a process; they come as parcels now.
  await check("answers of 8 MiB come back whole, again and again, and the page goes on", async () => {
    // Making, sending and reading megabytes takes a while on a busy machine.
    await request(`${s}/timeouts`, "POST", { script: 150000 });
    const lengths = await value(`
      const text = "z".repeat(8 * 1024 * 1024);
      const lengths = [];
      for (let i = 0; i < 3; i++) lengths.push((await host.invoke("probe_echo", { text: text + i })).text.length);
      return lengths;`);
    assert.deepEqual(lengths, Array(3).fill(8 * 1024 * 1024 + 1));
    assert.equal(await value(`return host.invoke("probe_label");`), "main");
    assert.ok(!driverOutput.includes("web process"), "a web process ended");
  });

  await check("the window cases shared with the fake host answer as there", async () => {
    assert.deepEqual(await value(`return host.invoke("probe_shared_cases");`), []);
  });

  await check("a rejection arrives as the plain error text and the kind of its cause", async () => {
    const r = await run(`return host.invoke("probe_fail", {});`);
    assert.equal(r.type, "failure");
    assert.equal(r.error, `probe failure: "quoted" </script> \u2028 \0 after a NUL`);
    assert.equal(r.kind, "disk_full");
    const missing = await run(`return host.invoke("Probe_echo", {});`);
    assert.deepEqual([missing.error, missing.kind], ["Command Probe_echo not found", "other"]);
    const broken = await run(`return host.invoke("probe_not_json", {});`);
    assert.equal(broken.error, "JSON error: the answer is not valid JSON");
    // A text long enough to travel as a parcel keeps its kind.
    const large = await value(`
      return host.invoke("probe_reject_args", { text: "r".repeat(8 * 1024 * 1024) })
        .then(() => 0, (e) => [e.message.length, e.kind]);`);
    assert.deepEqual(large, [8 * 1024 * 1024 + '{"text":""}'.length, "not_found"]);
  });

  await check("arguments past their command's cap are refused unread, in their turn", async () => {
    const { answers, order } = await value(`
      const order = [];
      const off = host.listen("quenvale://items-changed", (p) => order.push("event " + p.id));
      const settle = (i, p) => p.then((v) => { order.push(i); return ["value", v]; },
                                      (e) => { order.push(i); return ["error", String(e)]; });
      const answers = await Promise.all([
        settle(0, host.invoke("probe_capped", { text: "c".repeat(1000) })),
        settle(1, host.invoke("probe_capped", { text: "c".repeat(2000) })),
        settle(2, host.invoke("probe_capped", { text: "\u00e9".repeat(600) })),
        settle(3, host.invoke("probe_emit", { id: "after", body: "a" })),
      ]);
      off();
      return { answers, order };`);
    assert.deepEqual(answers, [
      ["value", 1011],
      // From the script string's length alone, and from the converted text's bytes.
      ["error", "arguments of probe_capped are 2011 bytes or more: at most 1024 are taken"],
      ["error", "arguments of probe_capped are 1211 bytes: at most 1024 are taken"],
      ["value", null],
    ]);
    assert.deepEqual(order, [0, 1, 2, "event after", 3]);
  });

  await check("window operations outside the grant are refused", async () => {
    for (const [op, name] of [["show", "plugin:window|show"], ["setFocus", "plugin:window|set_focus"]]) {
      const r = await run(`return host.window("${op}");`);
      assert.equal(r.error, `Command ${name} not allowed by ACL`);
    }
    for (const name of ["plugin:window|set_size", "plugin:dialog|open", "plugin:opener|open_url"]) {
      const r = await run(`return host.invoke(${JSON.stringify(name)}, {});`);
      assert.equal(r.error, `Command ${name} not allowed by ACL`);
    }
    const granted = await run(`return host.invoke("plugin:window|is_visible", {});`);
    assert.equal(granted.error, "Command plugin:window|is_visible is not supported by this host");
    assert.equal(await value(`return host.window("toggleMaximize");`), null);
  });

  await check("the page carries the content security policy", async () => {
    const r = await run(`const s = document.createElement("script");
      s.src = "data:text/javascript,window.__injected = 1";
      await new Promise((res) => { s.onload = res; s.onerror = res; document.head.append(s); });
      return window.__injected === undefined;`);
    assert.deepEqual(r, { value: true });
  });

  await check("asset addresses: inside served, outside refused, missing not found", async () => {
    // The page's policy keeps fetch off the asset scheme, so images tell served from not;
    // the refusal's log line tells a refused address from a missing file.
    const loads = async (path) =>
      value(`const img = new Image();
             img.src = host.convertFileSrc(${JSON.stringify(path)});
             return await new Promise((res) => { img.onload = () => res(img.naturalWidth === 1);
                                                 img.onerror = () => res(false); });`);
    const refusal = (path) => `asset protocol not configured to allow the path: ${path}`;
    assert.equal(await loads(join(items, "dot one.png")), true);
    const refused = [
      join(base, "outside.png"),
      `${items}/../../../../outside.png`,
      join(items, "link.png"),
      join(dataRoot, "quenvale.sqlite"),
    ];
    for (const path of refused) assert.equal(await loads(path), false, path);
    const missing = join(items, "gone.png");
    assert.equal(await loads(missing), false);
    for (const path of refused) assert.ok(driverOutput.includes(refusal(path)), `no refusal logged for ${path}`);
    assert.ok(!driverOutput.includes(refusal(missing)), "a missing file was refused instead of not found");
  });

  const handles = await request(`${s}/window/handles`, "GET");
  const mainHandle = await request(`${s}/window`, "GET");
  const quickHandle = handles.find((h) => h !== mainHandle);

  await check("the hidden quick-capture window has its own page", async () => {
    assert.equal(handles.length, 2);
    await request(`${s}/window`, "POST", { handle: quickHandle });
    assert.equal(await value(`return host.windowLabel;`), "quick-capture");
    assert.equal(await value(`return location.hash;`), "#/quick-capture");
    if (await value(`return !!document.querySelector("script[type=module]");`)) {
      assert.equal(await value(`return document.body.dataset.surface;`), "quick-capture");
    }
    assert.equal(await value(`return host.invoke("probe_label");`), "quick-capture");
    await value(`window.__heard = []; host.listen("quenvale://items-changed", (p) => window.__heard.push(p));`);
    await request(`${s}/window`, "POST", { handle: mainHandle });
  });

  await check("an event reaches every page before the emitting call answers", async () => {
    const seen = await value(`let heard = null;
      const off = host.listen("quenvale://items-changed", (p) => { heard = p; });
      await host.invoke("probe_emit", { id: "item_1", body: "</script>" });
      off();
      return heard;`);
    assert.deepEqual(seen, { id: "item_1", body: "</script>" });
    await request(`${s}/window`, "POST", { handle: quickHandle });
    for (let i = 0; ; i++) {
      const heard = await value(`return window.__heard;`);
      if (heard.length > 0) {
        assert.deepEqual(heard, [{ id: "item_1", body: "</script>" }]);
        break;
      }
      if (i > 50) throw new Error("the quick-capture page never heard the event");
      await sleep(100);
    }
    await request(`${s}/window`, "POST", { handle: mainHandle });
  });

  await check("events keep their order across a large payload and come before the answer", async () => {
    const heard = await value(`const heard = [];
      const off = host.listen("quenvale://items-changed", (p) => heard.push([p.id, p.body.length]));
      const big = host.invoke("probe_emit", { id: "big", body: "b".repeat(2 * 1024 * 1024) });
      const small = host.invoke("probe_emit", { id: "small", body: "s" });
      await big;
      const atBig = heard.length;
      await small;
      off();
      return { atBig, heard };`);
    assert.ok(heard.atBig >= 1, "the answer came before its event");
    assert.deepEqual(heard.heard, [["big", 2 * 1024 * 1024], ["small", 1]]);
    await request(`${s}/window`, "POST", { handle: quickHandle });
    for (let i = 0; ; i++) {
      const ids = await value(`return window.__heard.map((p) => p.id);`);
      if (ids.length >= 3) {
        assert.deepEqual(ids, ["item_1", "big", "small"]);
        break;
      }
      if (i > 100) throw new Error(`the quick-capture page heard ${ids}`);
      await sleep(100);
    }
    await request(`${s}/window`, "POST", { handle: mainHandle });
  });

  await check("a parcel is for its own page, once", async () => {
    // A handle another page could guess or replay is refused like a missing file.
    const status = await value(`return (await fetch("quenvale://localhost/.host/parcel/none")).status;`);
    assert.equal(status, 404);
  });

  await check("dialogs answer the scripted paths in automation builds", async () => {
    assert.deepEqual(await value(`return host.invoke("probe_dialog");`), ["/tmp/a b.png", "/tmp/c.pdf"]);
  });

  await check("an empty clipboard reads as empty, from the page and from a command", async () => {
    assert.equal((await run(`return host.readClipboardImage();`)).error, "clipboard is empty");
    assert.equal((await run(`return host.invoke("probe_clipboard");`)).error, "clipboard is empty");
  });

  await check("the quick-capture window shows, resizes and closes to hidden", async () => {
    const shown = await value(`return host.invoke("probe_window", { label: "quick-capture", show: true, height: 356 });`);
    assert.deepEqual(shown, { exists: true, visible: true });
    await request(`${s}/window`, "POST", { handle: quickHandle });
    for (let i = 0; ; i++) {
      const rect = await request(`${s}/window/rect`, "GET");
      if (rect.width === 640 && rect.height === 356) break;
      if (i > 50) throw new Error(`quick-capture window is ${rect.width}x${rect.height}`);
      await sleep(100);
    }
    assert.equal(await value(`return host.window("close");`), null);
    const after = await value(`return host.invoke("probe_window", { label: "quick-capture" });`);
    assert.deepEqual(after, { exists: true, visible: false });
    await request(`${s}/window`, "POST", { handle: mainHandle });
    assert.equal((await request(`${s}/window/handles`, "GET")).length, 2);
  });

  await check("navigation away from the app is refused", async () => {
    await request(`${s}/window`, "POST", { handle: mainHandle });
    await value(`location.href = "http://127.0.0.1:9/"; return null;`);
    // Give a navigation that was wrongly allowed the time to replace the page.
    await sleep(1000);
    assert.equal(await value(`return location.href;`), "quenvale://localhost/index.html");
    assert.equal(await value(`return host.windowLabel;`), "main");
  });

  await check("new windows are refused", async () => {
    assert.equal(await value(`return window.open("quenvale://localhost/index.html") === null;`), true);
    assert.equal((await request(`${s}/window/handles`, "GET")).length, 2);
  });

  await check("a frame on another origin cannot call the host", async () => {
    // A sandboxed frame has an opaque origin and still reaches the page's message
    // handler; the page's policy keeps out frames from anywhere else.
    await value(`const frame = document.createElement("iframe");
      frame.setAttribute("sandbox", "allow-scripts");
      frame.srcdoc = "<p>elsewhere</p>";
      document.body.append(frame);
      return null;`);
    const frame = await request(`${s}/element`, "POST", { using: "css selector", value: "iframe[sandbox]" });
    await request(`${s}/frame`, "POST", { id: frame });
    try {
      const attempt = await request(`${s}/execute/async`, "POST", {
        script: `const done = arguments[arguments.length - 1];
          const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quenvale;
          if (!handler) { done({ origin: self.origin, reached: false }); return; }
          handler.postMessage(JSON.stringify({ kind: "invoke", cmd: "probe_label", args: {} }))
            .then((reply) => done({ origin: self.origin, reply }), (e) => done({ thrown: String(e) }));`,
        args: [],
      });
      assert.equal(attempt.origin, "null");
      if (attempt.reached !== false) {
        assert.equal(attempt.reply, "!other:host calls are only accepted from the application's own pages");
      }
    } finally {
      await request(`${s}/frame`, "POST", { id: null });
      await value(`document.querySelector("iframe[sandbox]").remove(); return null;`);
    }
    assert.ok(driverOutput.includes("refused host call from a frame without the page's key label=main"));
    assert.equal(await value(`return host.invoke("probe_label");`), "main");
  });

  await check("exit ends the program from a command", async () => {
    const pid = probePid();
    // Asked after the script has answered, so the driver does not lose its reply.
    await value(`setTimeout(() => host.invoke("probe_exit", {}), 100); return null;`);
    for (let i = 0; alive(pid); i++) {
      if (i > 100) throw new Error("the program did not end");
      await sleep(100);
    }
  });
  // No session end: the program has gone, and the harness stops the driver itself.
}

let exitCode = 1;
try {
  await Promise.race([
    main(),
    sleep(270_000).then(() => {
      throw new Error("end-to-end run timed out");
    }),
  ]);
  exitCode = failures.length === 0 ? 0 : 1;
} catch (error) {
  console.log(`FAIL ${error.stack || error}`);
} finally {
  if (exitCode !== 0) console.log(`--- driver and program output ---\n${driverOutput}`);
  await stop(probePid());
  await stopDriver(driver);
  rmSync(base, { recursive: true, force: true });
}
process.exit(exitCode);
