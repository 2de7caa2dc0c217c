// Drives the real desktop program through WebKitWebDriver under Xvfb: both
// windows, the page bridge into the program's commands, the quick-capture
// resize and the quick-capture window's close. Run: node desktop_e2e.mjs <quenvale-desktop>.
import { execFile, spawn } from "node:child_process";
import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import assert from "node:assert/strict";
import { CONTROL, ELEMENT, programRun } from "./program.mjs";
import { alive, pageScripts, request, until } from "./webdriver_client.mjs";

const program = process.argv[2];
// The screen the test command gives Xvfb; larger than the main window, so
// some of the root stays uncovered.
const screen = { width: 1600, height: 1000 };
if (!program) throw new Error("usage: desktop_e2e.mjs <quenvale-desktop>");

const e2e = programRun("qv-desktop-e2e-");
const { base, check } = e2e;
const home = join(base, "home");

async function main() {
  const app = await e2e.start(program, { env: { QUENVALE_ENABLE_GLOBAL_SHORTCUTS: "1" } });
  const s = app.session;
  const output = () => app.output();
  const programPid = app.pid;
  const { run, value } = pageScripts(s);
  const surface = () => value(`return document.body.dataset.surface || null;`);

  await check("the main window opens undecorated at 1120x720 with the workbench", async () => {
    const rect = await request(`${s}/window/rect`, "GET");
    assert.deepEqual([rect.width, rect.height], [1120, 720]);
    await until("the workbench", async () => (await surface()) === "workbench");
  });

  // Task switchers and docks read the window's icon from _NET_WM_ICON.
  await check("the main window carries the program's icon for task switchers", async () => {
    const { stdout: ids } = await promisify(execFile)("xdotool", ["search", "--name", "^Quenvale$"]);
    const icons = [];
    for (const id of ids.split(/\s+/).filter(Boolean)) {
      const { stdout } = await promisify(execFile)("xprop", ["-id", id, "_NET_WM_ICON"]);
      icons.push(stdout.split("\n")[0]);
    }
    assert.ok(
      icons.some((line) => line.startsWith("_NET_WM_ICON(CARDINAL)")),
      `no window icon: ${icons.join(" | ")}`,
    );
  });

  // A dock matches the window to the installed menu entry by its class (Wayland: its app id).
  await check("the main window's WM_CLASS is the menu entry's StartupWMClass", async () => {
    const entry = readFileSync(new URL("../../packaging/com.quenvale.desktop.desktop", import.meta.url), "utf8");
    const wmClass = /^StartupWMClass=(.*)$/m.exec(entry)?.[1];
    assert.equal(wmClass, "com.quenvale.desktop");
    const { stdout: ids } = await promisify(execFile)("xdotool", ["search", "--name", "^Quenvale$"]);
    const classes = [];
    for (const id of ids.split(/\s+/).filter(Boolean)) {
      const { stdout } = await promisify(execFile)("xprop", ["-id", id, "WM_CLASS"]);
      classes.push(stdout.trim());
    }
    assert.ok(
      classes.includes(`WM_CLASS(STRING) = "${wmClass}", "${wmClass}"`),
      `no window of class ${wmClass}: ${classes.join(" | ")}`,
    );
  });

  await check("the start-up line reaches standard output and the log file", async () => {
    const line = "[quenvale_desktop::startup][INFO] Quenvale desktop starting profile=dev version=0.3.0 product=Quenvale";
    assert.ok(output().includes(line), "no start-up line on standard output");
    const log = readFileSync(join(home, ".local/state/com.quenvale.desktop/logs/quenvale.log"), "utf8");
    assert.ok(log.includes(line), "no start-up line in the log file");
  });

  await check("get_app_version answers through the bridge", async () => {
    const info = await value(`return host.invoke("get_app_version", {});`);
    assert.equal(info.version, "0.3.0");
    assert.equal(info.channel, "stable");
    assert.equal(info.appIdentifier, "com.quenvale.desktop");
  });

  await check("set_quick_capture_expanded is refused from the main window", async () => {
    const r = await run(`return host.invoke("set_quick_capture_expanded", { expanded: true });`);
    assert.equal(r.error, "set_quick_capture_expanded can only be called from the quick-capture window");
  });

  const mainHandle = await request(`${s}/window`, "GET");
  const handles = await request(`${s}/window/handles`, "GET");
  const quickHandle = handles.find((h) => h !== mainHandle);

  await check("a screen capture answers a draft of the screen's size in the root's colour", async () => {
    await promisify(execFile)("xsetroot", ["-solid", "#1f5e4a"]);
    // The windows cover the top left; the bottom-right corner shows the root.
    const draft = await value(`const d = await host.invoke("prepare_capture_asset", { mode: "screen" });
      const img = new Image();
      img.src = "data:image/png;base64," + d.bytesBase64;
      await img.decode();
      const canvas = document.createElement("canvas");
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      const context = canvas.getContext("2d");
      context.drawImage(img, 0, 0);
      const corner = [...context.getImageData(img.naturalWidth - 2, img.naturalHeight - 2, 1, 1).data];
      return { mode: d.mode, kind: d.kind, mimeType: d.mimeType, size: [d.width, d.height],
               decoded: [img.naturalWidth, img.naturalHeight], corner };`);
    assert.deepEqual([draft.mode, draft.kind, draft.mimeType], ["screen", "image", "image/png"]);
    assert.deepEqual(draft.size, [screen.width, screen.height]);
    assert.deepEqual(draft.decoded, [screen.width, screen.height]);
    assert.deepEqual(draft.corner, [0x1f, 0x5e, 0x4a, 255]);
  });

  await check("the hidden quick-capture window shows its surface when shown", async () => {
    assert.equal(handles.length, 2);
    assert.equal(await value(`return host.invoke("show_quick_capture", {});`), null);
    await request(`${s}/window`, "POST", { handle: quickHandle });
    await until("the quick-capture surface", async () => (await surface()) === "quick-capture");
    assert.equal(await value(`return document.visibilityState;`), "visible");
  });

  await check("set_quick_capture_expanded grows the quick-capture window to 356", async () => {
    // The surface is a lazily loaded chunk that collapses the window once it mounts (nothing is
    // pending): wait for it to be mounted and its effects to have run, or that collapse can land
    // after the call below and undo it.
    await until("the quick-capture field", async () => (await value(`return !!document.querySelector("#quick-capture");`)));
    await value(`await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));`);
    assert.equal(await value(`return host.invoke("set_quick_capture_expanded", { expanded: true });`), null);
    await until("height 356", async () => (await request(`${s}/window/rect`, "GET")).height === 356);
    assert.equal((await request(`${s}/window/rect`, "GET")).width, 640);
  });

  await check("Ctrl+Shift+Space shows the quick-capture window", async () => {
    assert.equal(await value(`return host.invoke("hide_quick_capture", {});`), null);
    await until("the quick-capture window hidden", async () => (await value(`return document.visibilityState;`)) === "hidden");
    const status = await value(`return host.invoke("get_quick_capture_shortcut_status", {});`);
    assert.notEqual(status.activeTriggerDescription, null, JSON.stringify(status));
    await promisify(execFile)("xdotool", ["key", "ctrl+shift+space"]);
    await until("the quick-capture window shown", async () => (await value(`return document.visibilityState;`)) === "visible");
  });

  // Files copied in a file manager: the clipboard offers their list under one
  // target, and the page's paste event announces it without the data. Text:
  // an owner offering one target only, as xclip does.
  const find = async (css) => (await request(`${s}/element`, "POST", { using: "css selector", value: css }))[ELEMENT];
  const clipboardOwners = [];
  const offerClipboard = async (target, text) => {
    const owner = spawn("xclip", ["-quiet", "-selection", "clipboard", "-t", target], { stdio: ["pipe", "ignore", "ignore"] });
    clipboardOwners.push(owner);
    owner.stdin.end(text);
    await until("the clipboard owner", async () => {
      const { stdout } = await promisify(execFile)("xclip", ["-o", "-selection", "clipboard", "-t", "TARGETS"]);
      return stdout.split("\n").includes(target);
    });
  };
  const pasteInto = async (css) => {
    await request(`${s}/element/${await find(css)}/click`, "POST", {});
    await request(`${s}/actions`, "POST", { actions: [{ type: "key", id: "keyboard", actions: [
      { type: "keyDown", value: CONTROL }, { type: "keyDown", value: "v" }, { type: "keyUp", value: "v" }, { type: "keyUp", value: CONTROL }] }] });
    await request(`${s}/actions`, "DELETE");
  };
  const notes = join(base, "field-notes.pdf");
  const log = join(base, "harbour log.txt");
  writeFileSync(notes, "%PDF-1.4\n% field notes\n");
  writeFileSync(log, "fog at six\n");
  const fileUri = (path) => `file://${path.split("/").map(encodeURIComponent).join("/")}`;
  const chipNames = (css) => value(`return [...document.querySelectorAll(${JSON.stringify(css)})].map((e) => e.textContent);`);

  await check("a file copied in a file manager and pasted in quick capture is attached, not typed", async () => {
    await request(`${s}/window`, "POST", { handle: quickHandle });
    assert.equal(await value(`return host.invoke("show_quick_capture", {});`), null);
    await offerClipboard("text/uri-list", `${fileUri(notes)}\r\n`);
    await pasteInto("#quick-capture");
    await until("the file's chip", async () =>
      (await chipNames(".quick-capture-thumbnails .file-chip-name")).join("|") === "field-notes.pdf");
    assert.equal(await value(`return document.querySelector("#quick-capture").value;`), "");
    assert.equal(await value(`return host.invoke("hide_quick_capture", {});`), null);
  });

  await check("files copied in GNOME's form and pasted in the workbench's search field attach to the current item", async () => {
    await request(`${s}/window`, "POST", { handle: mainHandle });
    await value(`return host.invoke("capture_item", { body: "Paste target", source: "test" });`);
    await until("the current item", async () =>
      (await value(`return document.querySelector(".current-item .current-item-body")?.textContent ?? null;`)) === "Paste target");
    await offerClipboard("x-special/gnome-copied-files", `copy\n${fileUri(log)}\n${fileUri(notes)}`);
    await pasteInto("input[aria-label='Search captures']");
    await until("both files' chips", async () =>
      (await chipNames(".current-item-assets .file-chip-name")).sort().join("|") === "field-notes.pdf|harbour log.txt");
    assert.equal(await value(`return document.querySelector("input[aria-label='Search captures']").value;`), "");
    for (const owner of clipboardOwners) owner.kill();
    await request(`${s}/window`, "POST", { handle: quickHandle });
    assert.equal(await value(`return host.invoke("show_quick_capture", {});`), null);
  });

  await check("text offered only as UTF8_STRING or as a bare text/plain in UTF-8 pastes into quick capture as written", async () => {
    const field = "#quick-capture";
    const chips = () => value(`return document.querySelectorAll(".quick-capture-thumbnails .file-chip").length;`);
    const chipsBefore = await chips();
    for (const target of ["UTF8_STRING", "text/plain"]) {
      await value(`const f = document.querySelector("${field}"); f.focus(); f.select(); document.execCommand("delete"); return null;`);
      await offerClipboard(target, "\u4f1a\u8bae at nine, caf\u00e9");
      await pasteInto(field);
      await until(`the text pasted from ${target}`, async () =>
        (await value(`return document.querySelector("${field}").value;`)) === "\u4f1a\u8bae at nine, caf\u00e9");
      assert.equal(await chips(), chipsBefore, "nothing is attached");
      for (const owner of clipboardOwners.splice(0)) owner.kill();
    }
  });

  // The main window's close depends on a tray host: desktop_instance shows both cases.
  await check("closing the quick-capture window hides it and logs the line", async () => {
    await value(`return host.window("close");`);
    await until("the quick-capture line", async () => output().includes("window hidden to tray label=quick-capture"));
    await request(`${s}/window`, "POST", { handle: mainHandle });
    assert.ok(alive(programPid()), "the program ended on close");
  });

  await check("pages whose web process ends are loaded again", async () => {
    const webProcesses = () => readdirSync("/proc").filter((name) => /^\d+$/.test(name)).filter((pid) => {
      try {
        const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
        const parent = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
        return parent === programPid() && stat.includes("(WebKitWebProces");
      } catch {
        return false;
      }
    }).map(Number);
    const loads = (label) => output().split(`page loaded label=${label}\n`).length - 1;
    // Both windows share one web process.
    const before = webProcesses();
    assert.equal(before.length, 1, `web processes: ${before}`);
    const loadsBefore = [loads("main"), loads("quick-capture")];
    // The driver gives up its session with the page's process; nothing after this uses it.
    process.kill(before[0], "SIGKILL");
    // A new web process and two page loads: on a busy machine (every run of the suite at once)
    // this can take longer than a single step, so it gets the 30 s the slow steps get.
    await until("both pages loaded again", async () =>
      loads("main") > loadsBefore[0] && loads("quick-capture") > loadsBefore[1], 600);
    for (const label of ["main", "quick-capture"]) {
      assert.ok(output().includes(`web process crashed label=${label}; loading the page again`), label);
    }
    const after = webProcesses();
    assert.equal(after.length, 1, `web processes: ${after}`);
    assert.notEqual(after[0], before[0]);
    assert.ok(alive(programPid()), "the program ended with its pages' process");
  });
}

await e2e.finish(main);
