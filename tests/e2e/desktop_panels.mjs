// The Settings panels and the feedback dialog in the real desktop program
// under Xvfb: the update check (the daily one on start, kept across a page
// load, and the manual one) against a loopback update host serving a manifest
// signed with a key made here, the feedback dialog posting to a loopback
// feedback service and showing its refusal, and a backup exported and
// imported through the Backups panel with the test build's dialog paths.
// Each panel and dialog is photographed.
// Run: xvfb-run -a node desktop_panels.mjs <quenvale-desktop>.
import { existsSync } from "node:fs";
import { join, resolve } from "node:path";
import assert from "node:assert/strict";
import { closeServers, loopbackServer, signedRelease } from "./loopback_hosts.mjs";
import { ESCAPE, pageControls, programRun } from "./program.mjs";
import { pageScripts, request, until } from "./webdriver_client.mjs";

const program = process.argv[2] && resolve(process.argv[2]);
if (!program) throw new Error("usage: desktop_panels.mjs <quenvale-desktop>");

const e2e = programRun("qv-desktop-panels-");
const { base, check } = e2e;
const archive = join(base, "backups", "quenvale-backup.quenvale.zip");
async function main() {
  let manifestReply = { status: 404, type: "text/plain", text: "not yet" };
  const updateHost = await loopbackServer(() => manifestReply);
  const release = signedRelease(base, updateHost.origin);
  manifestReply = { text: release.newer };
  const manifestAsks = () => updateHost.received.filter((r) => r.path === "/stable/latest.json").length;

  let feedbackReply = { text: JSON.stringify({ receiptId: "FB-E2E-1", message: "" }) };
  const feedbackService = await loopbackServer(() => feedbackReply);

  const app = await e2e.start(program, {
    env: { QUENVALE_FEEDBACK_API_BASE_URL: feedbackService.origin, QV_INVOKE_DIALOG_PATHS: archive },
    args: ["--automation", `--automation-update-base-url=${updateHost.origin}`,
      `--automation-update-pubkey=${release.pubkey}`],
  });
  const s = app.session;
  const { value } = pageScripts(s, 60000);
  const { click, type, read, exists, texts, keys, shot, untilStatus } = pageControls(s, { tries: 600 });
  const waitFor = (what, test) => until(what, test, 600);
  // A button by its text inside the region named `region`.
  const button = (region, text) => `//section[@aria-label='${region}']//button[normalize-space(.)='${text}']`;
  const text = async (css) => (await texts(css))[0];
  const systemLabel = () => read("return document.querySelector('.system-chrome-button')?.getAttribute('aria-label');");
  const openSettings = async () => {
    if (await exists("[aria-label='System settings']")) return;
    await click(".system-chrome-button");
    await click(button("System summary", "Open Settings"));
    await waitFor("the Settings view", () => exists("[aria-label='System settings']"));
  };
  const updateMessage = () => text("[aria-label='Quenvale updates'] p[role]");

  await waitFor("the workbench", async () => (await value(`return document.body.dataset.surface || null;`)) === "workbench");

  await check("the daily check on start finds 0.4.0 on the update host and raises the update alert", async () => {
    await waitFor("the update alert", async () => (await systemLabel()) === "System 1 alert");
    assert.equal(manifestAsks(), 1);
    assert.equal(await text("[aria-label='System alert'] strong"), "Update attention");
    assert.equal(await text("[aria-label='System alert'] p"), "Update 0.4.0 available");
    // The day's check is remembered for the channel.
    const stamp = Number(await read("return localStorage.getItem('quenvale:update-check:stable');"));
    assert.ok(Math.abs(Date.now() - stamp) < 3_600_000, `stamp ${stamp}`);
    await click(".system-chrome-button");
    await waitFor("the System menu", () => exists("[aria-label='System summary']"));
    const rows = await read(`return [...document.querySelectorAll(".system-menu-row")]
      .map((row) => row.querySelector(".system-menu-name").textContent + ": " + row.querySelector(".system-menu-value").textContent);`);
    assert.ok(rows.includes("Updates: Update 0.4.0 available"), rows.join(" | "));
    await shot("desktop-system-menu.png");
    await keys(ESCAPE);
    await waitFor("the System menu closed", async () => !(await exists("[aria-label='System summary']")));
  });

  await check("the day's check is kept across a page load and not repeated", async () => {
    const key = "return localStorage.getItem('quenvale:update-check:stable');";
    const stamp = await read(key);
    await request(`${s}/refresh`, "POST", {});
    await waitFor("the workbench again", async () =>
      (await value(`return document.body.dataset.surface || null;`)) === "workbench");
    assert.equal(await read(key), stamp);
    // Once the version is shown the start-up check would have gone out; only the manual one reaches the host.
    await openSettings();
    await waitFor("the version", async () =>
      (await text("[aria-label='Quenvale updates'] .system-panel-value")) === "Version 0.3.0 \u00b7 stable");
    assert.equal(await updateMessage(), "Update status not checked");
    assert.equal(manifestAsks(), 1);
  });

  await check("Check for updates asks the host again and shows the newer version", async () => {
    await openSettings();
    await click(button("Quenvale updates", "Check for updates"));
    await waitFor("the second ask", async () => manifestAsks() === 2);
    await waitFor("the newer version", async () => (await updateMessage()) === "Update 0.4.0 available");
    assert.equal(await text("[aria-label='Quenvale updates'] .update-notes"), "Harbour charts for 0.4.0");
    assert.equal(await text("[aria-label='Quenvale updates'] .system-panel-value"), "Version 0.3.0 \u00b7 stable");
    assert.ok(await exists(button("Quenvale updates", "Install update")), "no Install update button");
    await shot("desktop-settings-update-available.png");
  });

  // The host publishing the running version, or nothing (204): either way up to date.
  for (const [name, reply] of [
    ["a manifest of the running version", { text: release.same }],
    ["no content", { status: 204 }],
  ]) {
    await check(`with ${name} the manual check reads up to date and the alert goes`, async () => {
      await openSettings();
      manifestReply = reply;
      const before = manifestAsks();
      await click(button("Quenvale updates", "Check for updates"));
      await waitFor("the ask", async () => manifestAsks() === before + 1);
      await waitFor("up to date", async () => (await updateMessage()) === "Quenvale is up to date.");
      assert.equal(await exists(button("Quenvale updates", "Install update")), false);
      await waitFor("no alert", async () => (await systemLabel()) === "System menu, no alerts");
    });
  }
  await shot("desktop-settings-update-current.png");

  const feedback = "[role='dialog'][aria-labelledby='feedback-title']";
  const openFeedback = async () => {
    await openSettings();
    await click(button("Feedback", "Send feedback"));
    await waitFor("the feedback dialog", () => exists(feedback));
  };
  const submitDisabled = () => read(`return document.querySelector("${feedback} button[type='submit']").disabled;`);

  await check("the feedback dialog posts the report to the feedback service and shows the receipt", async () => {
    await openFeedback();
    await type(`${feedback} textarea[aria-label='Feedback message']`, "The harbour crane view is stuck \u6771\u4eac");
    await click(`${feedback} .feedback-check input[type='checkbox']`);
    await waitFor("the diagnostics preview", () => exists(`${feedback} pre[aria-label='Diagnostics preview']`));
    await shot("desktop-feedback-dialog.png");
    await click(`${feedback} button[type='submit']`);
    await waitFor("the dialog closed", async () => !(await exists(feedback)));
    const posts = feedbackService.received.filter((r) => r.path === "/feedback-submit");
    assert.equal(posts.length, 1);
    assert.equal(posts[0].method, "POST");
    const report = JSON.parse(posts[0].body);
    assert.equal(report.message, "The harbour crane view is stuck \u6771\u4eac");
    assert.equal(report.category, "idea");
    assert.equal(report.includeDiagnostics, true);
    assert.equal(report.diagnostics.appVersion, "0.3.0");
    assert.deepEqual([report.metadata.version, report.metadata.platform, report.metadata.profile], ["0.3.0", "linux", "dev"]);
    const receipt = "Feedback sent. Reference: FB-E2E-1.";
    await untilStatus(receipt);
    assert.equal(await text("[aria-label='Feedback'] .system-update-available"), receipt);
  });

  await check("a refusal of the feedback service shows its error and keeps the typed report", async () => {
    feedbackReply = { status: 500, type: "text/plain", text: "the harbour office is closed" };
    await openFeedback();
    const message = "Second report, refused";
    await type(`${feedback} textarea[aria-label='Feedback message']`, message);
    await click(`${feedback} button[type='submit']`);
    await waitFor("the error", () => exists(`${feedback} .feedback-error`));
    const shown = await text(`${feedback} .feedback-error`);
    assert.match(shown, /feedback endpoint returned 500 Internal Server Error: the harbour office is closed/);
    assert.equal(await read(`return document.querySelector("${feedback} textarea").value;`), message);
    assert.equal(await submitDisabled(), false, "the dialog stays usable");
    await shot("desktop-feedback-error.png");
    // Escape leaves it open; Cancel closes it.
    await keys(ESCAPE);
    assert.equal(await exists(feedback), true);
    await click(`//*[@aria-labelledby='feedback-title']//button[normalize-space(.)='Cancel']`);
    await waitFor("the dialog closed", async () => !(await exists(feedback)));
  });

  const backups = "[aria-label='Backups']";
  await check("a backup exported and imported through the Backups panel brings its items back", async () => {
    await value(`return host.invoke("capture_item", { body: "Kept in the panel backup", queueId: null, spaceId: null, source: "e2e" });`);
    await openSettings();
    await click(button("Backups", "Export backup"));
    await untilStatus(/^Exported backup \(/);
    assert.ok(existsSync(archive), "no archive at the dialog's path");
    await value(`return host.invoke("capture_item", { body: "Captured after the panel backup", queueId: null, spaceId: null, source: "e2e" });`);
    await click(button("Backups", "Import backup"));
    await untilStatus(/^Backup ready \(/);
    assert.equal(await text(`${backups} .system-panel-value`), "Ready to import");
    // Never signed in to Cloud Sync here: the import has nothing of it to disconnect.
    assert.equal(await text(`${backups} .shortcut-warning`), "Replaces local data.");
    await shot("desktop-settings-backup-ready.png");
    await click(button("Backups", "Replace local data"));
    await untilStatus("Imported backup");
    // The workbench's lists come from the imported data.
    const inbox = await value(`return (await host.invoke("list_items", { view: "inbox" })).map((item) => item.body);`);
    assert.deepEqual(inbox, ["Kept in the panel backup"]);
    if (await exists("[aria-label='System settings']")) await click(button("System settings", "Back"));
    await waitFor("the imported item shown", async () => {
      const shown = await texts(".current-item .current-item-body, .item-list .item-row-body");
      return shown.includes("Kept in the panel backup") && !shown.includes("Captured after the panel backup");
    });
    await shot("desktop-after-backup-import.png");
  });
}

await e2e.finish(main, closeServers);
