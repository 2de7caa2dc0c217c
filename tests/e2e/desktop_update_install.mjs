// An update installed by the real desktop program under Xvfb, from a loopback
// update host: a package signed with a key other than the trusted one is
// refused, leaves the program file as it was and brings the manual download;
// the trusted one replaces a copy of the program in place and the program
// restarts into it. The copy lives in the run's folder, so the build's own
// program is never touched. An install that a SIGTERM ends half-way (as a
// session's logout does) leaves no partial download beside the program. Run: xvfb-run -a node desktop_update_install.mjs <quenvale-desktop>.
import { chmodSync, copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { join, resolve } from "node:path";
import assert from "node:assert/strict";
import { closeServers, loopbackServer, signedRelease } from "./loopback_hosts.mjs";
import { pageControls, programRun } from "./program.mjs";
import { pageScripts, until } from "./webdriver_client.mjs";

const program = process.argv[2] && resolve(process.argv[2]);
if (!program) throw new Error("usage: desktop_update_install.mjs <quenvale-desktop>");

const e2e = programRun("qv-desktop-update-install-");
const { base, check } = e2e;
const folder = join(base, "app");
const installed = join(folder, "quenvale-desktop");
const marker = join(folder, "marker");
// The new "version": a program that leaves a note of how it was started.
const pkg = `#!/bin/sh\necho "restarted $*" > "$(dirname "$0")/marker"\n`;

async function main() {
  mkdirSync(folder, { recursive: true });
  copyFileSync(program, installed);
  chmodSync(installed, 0o755);
  let release;
  const updateHost = await loopbackServer((req) => {
    if (req.url === "/stable/latest.json") return { text: release.newer };
    if (req.url === "/packages/0.4.0.deb") return { type: "application/octet-stream", text: pkg };
    return { status: 404, type: "text/plain", text: "not here" };
  });
  const trusted = signedRelease(base, updateHost.origin, { name: "trusted", pkg });
  const stranger = signedRelease(base, updateHost.origin, { name: "stranger", pkg });
  release = stranger;

  const app = await e2e.start(installed, {
    args: ["--automation", `--automation-update-base-url=${updateHost.origin}`,
      `--automation-update-pubkey=${trusted.pubkey}`],
  });
  const s = app.session;
  const { value } = pageScripts(s, 60000);
  const { click, clickSoon, exists, texts, shot } = pageControls(s, { tries: 600 });
  const waitFor = (what, test) => until(what, test, 600);
  const button = (text) => `//section[@aria-label='Quenvale updates']//button[starts-with(normalize-space(.), '${text}')]`;
  const message = async () => (await texts("[aria-label='Quenvale updates'] p[role]"))[0];
  const downloads = () => updateHost.received.filter((r) => r.path === "/packages/0.4.0.deb").length;
  const checkNow = async () => {
    await click(button("Check for updates"));
    await waitFor("the newer version", async () => (await message()) === "Update 0.4.0 available");
  };

  await waitFor("the workbench", async () => (await value(`return document.body.dataset.surface || null;`)) === "workbench");
  await click(".system-chrome-button");
  await click("//section[@aria-label='System summary']//button[normalize-space(.)='Open Settings']");
  await waitFor("the Settings view", () => exists("[aria-label='System settings']"));

  await check("a package signed with another key is refused; the program stays and the download is offered", async () => {
    const size = statSync(installed).size;
    await checkNow();
    await click(button("Install update"));
    await waitFor("the failure", async () => (await message()) === "Update install failed. Manual download is available.");
    assert.ok(await exists(button("Download Linux")), "no manual download button");
    assert.equal(statSync(installed).size, size);
    assert.equal(downloads(), 0, "the package was fetched before its signature was checked");
    await shot("desktop-settings-update-install-failed.png");
  });

  await check("the trusted package replaces the program and it restarts into it", async () => {
    release = trusted;
    await checkNow();
    // The program replaces itself as soon as the package checks out, which can come before the
    // driver has answered a click.
    await clickSoon(button("Install update"));
    await waitFor("the restarted program's note", async () => existsSync(marker));
    assert.equal(downloads(), 1);
    assert.equal(readFileSync(installed, "utf8"), pkg);
    assert.match(readFileSync(marker, "utf8"), /^restarted --automation /);
  });

  await check("SIGTERM during an install removes the partial download and ends the program", async () => {
    const stopped = join(base, "stopped");
    const copy = join(stopped, "quenvale-desktop");
    mkdirSync(stopped, { recursive: true });
    copyFileSync(program, copy);
    chmodSync(copy, 0o755);
    // The package's first bytes, then nothing more: the download stays unfinished.
    const held = new Set();
    const stalling = createServer((req, res) => {
      if (req.url === "/stable/latest.json") {
        res.writeHead(200, { "content-type": "application/json" });
        res.end(slow.newer);
        return;
      }
      held.add(res);
      res.writeHead(200, { "content-type": "application/octet-stream", "content-length": 8 << 20 });
      res.write(Buffer.alloc(64 << 10, 0x61));
    });
    await new Promise((done) => stalling.listen(0, "127.0.0.1", done));
    const origin = `http://127.0.0.1:${stalling.address().port}`;
    const slow = signedRelease(base, origin, { name: "slow", pkg });
    const partial = () => readdirSync(stopped).filter((name) => name.startsWith(".quenvale-desktop.update-"));
    try {
      const second = await e2e.start(copy, {
        env: { QUENVALE_DB: join(base, "stopped-data", "quenvale.sqlite") },
        args: ["--automation", `--automation-update-base-url=${origin}`, `--automation-update-pubkey=${slow.pubkey}`],
        watchExit: true,
      });
      const controls = pageControls(second.session, { tries: 600 });
      const { value: secondValue } = pageScripts(second.session, 60000);
      await waitFor("the workbench", async () =>
        (await secondValue(`return document.body.dataset.surface || null;`)) === "workbench");
      await controls.click(".system-chrome-button");
      await controls.click("//section[@aria-label='System summary']//button[normalize-space(.)='Open Settings']");
      await waitFor("the Settings view", () => controls.exists("[aria-label='System settings']"));
      await controls.click(button("Check for updates"));
      await waitFor("the newer version", async () =>
        (await controls.texts("[aria-label='Quenvale updates'] p[role]"))[0] === "Update 0.4.0 available");
      await controls.clickSoon(button("Install update"));
      await waitFor("the partial download", async () => partial().length === 1);
      process.kill(second.pid(), "SIGTERM");
      await waitFor("the program's end", async () => second.exitStatus() !== undefined);
      assert.equal(second.exitStatus(), 0);
      assert.deepEqual(partial(), []);
      assert.match(second.output(), /removed the unfinished update download file=\.quenvale-desktop\.update-/);
      assert.equal(statSync(copy).size, statSync(program).size);
    } finally {
      for (const res of held) res.destroy();
      stalling.close();
    }
  });
}

await e2e.finish(main, closeServers);
