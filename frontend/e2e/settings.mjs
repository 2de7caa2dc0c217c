// Browser tests of the system menu, the rail alert and the Settings panels against the fake host.
import assert from "node:assert/strict";
import { join } from "node:path";
import { openPage, screenshotDir } from "./harness.mjs";

const seed = {
  spaces: [{ id: "space_alpha", name: "Alpha" }],
  items: [{ body: "Call the framer" }, { body: "Old", status: "deleted", deletedAt: "2026-03-01T00:00:00Z" }],
};
const update = {
  available: true,
  currentVersion: "0.3.0",
  version: "0.4.0",
  notes: "",
  canInstallInApp: true,
  date: null,
  downloads: [
    {
      label: "Linux x86_64 .deb package",
      platform: "linux-deb",
      url: "https://downloads.example/quenvale_0.4.0_amd64.deb",
    },
  ],
};

export const tests = [];
const test = (name, run) => tests.push({ name, run });
const status = (page) => page.locator(".window-title-block p");
const messageBar = (page) => page.getByTestId("message-bar");
const calls = (page, cmd) =>
  page.evaluate((name) => window.__QUENVALE_HOST__.calls.filter((c) => c.cmd === name).map((c) => c.args), cmd);
const host = (page, script) => page.evaluate(script);
const settingsView = (page) => page.getByRole("region", { name: "System settings" });

async function openSettingsByKeyboard(page) {
  await page.locator(".system-chrome-button").focus();
  await page.keyboard.press("Enter");
  await page.getByRole("region", { name: "System summary" }).waitFor();
  await page.getByRole("region", { name: "System summary" }).getByRole("button", { name: "Open Settings" }).focus();
  await page.keyboard.press("Enter");
  await settingsView(page).waitFor();
}

test("System menu: no alerts, keyboard open and Escape, Settings and Back", async (browser, origin) => {
  const page = await openPage(browser, origin, seed);
  await page.getByLabel("Inbox 1").waitFor();
  const button = page.getByRole("button", { name: "System menu, no alerts" });
  await button.waitFor();
  assert.equal(await button.evaluate((node) => node.classList.contains("attention")), false);
  assert.equal(await page.getByRole("region", { name: "System alert" }).count(), 0);
  await button.focus();
  await page.keyboard.press("Enter");
  const menu = page.getByRole("region", { name: "System summary" });
  await menu.getByText("Signed out").waitFor();
  await menu.getByText("Local").waitFor();
  // A click elsewhere leaves it open.
  await page.locator(".consume-panel").click({ position: { x: 10, y: 200 } });
  await menu.waitFor();
  await page.screenshot({ path: join(screenshotDir, "system-menu.png") });
  await menu.getByRole("button", { name: "Open Settings" }).focus();
  await page.keyboard.press("Escape");
  await menu.waitFor({ state: "detached" });
  assert.equal(await page.evaluate(() => document.activeElement?.classList.contains("system-chrome-button")), true);
  await page.getByLabel("Insights 2").click();
  await openSettingsByKeyboard(page);
  await settingsView(page).getByRole("button", { name: "Back", exact: true }).click();
  await page.getByRole("region", { name: "Insights", exact: true }).waitFor();
  await page.context().close();
});

test("System menu: an offline status with pending changes and a pending import make two alerts", async (browser, origin) => {
  const page = await openPage(browser, origin, {
    ...seed,
    sync: {
      signedIn: true,
      enabled: true,
      state: "offline",
      pendingCount: 3,
      message: "Cloud Sync cannot be reached. Local changes will sync automatically when the connection returns.",
    },
  });
  await page.getByRole("button", { name: "System 1 alert" }).waitFor();
  const alert = page.getByRole("region", { name: "System alert" });
  await alert.getByText("Sync attention").waitFor();
  await alert.getByText("Offline \u00b7 3 pending").waitFor();
  await alert.getByRole("button", { name: "Open Settings" }).click();
  const sync = settingsView(page).getByRole("region", { name: "Cloud Sync" });
  await sync.getByText("3 pending", { exact: true }).waitFor();
  await sync.locator(".shortcut-warning").waitFor();
  await host(page, () => (window.__QUENVALE_HOST__.dialogPaths = ["/tmp/archive.zip"]));
  await settingsView(page).getByRole("button", { name: "Import backup" }).click();
  await page.getByRole("button", { name: "System 2 alerts" }).waitFor();
  await alert.getByText("Sync attention").waitFor();
  await page.screenshot({ path: join(screenshotDir, "settings-alerts.png") });
  await page.context().close();
});

test("Cloud Sync: browser sign-in once for a double click, enable, a failure shows its text", async (browser, origin) => {
  const page = await openPage(browser, origin, seed);
  await page.getByLabel("Inbox 1").waitFor();
  await openSettingsByKeyboard(page);
  const sync = settingsView(page).getByRole("region", { name: "Cloud Sync" });
  await host(page, () => window.__QUENVALE_HOST__.hold("sync_begin_browser_auth"));
  await sync.getByRole("button", { name: "Open browser to sign in" }).dblclick();
  await host(page, () => window.__QUENVALE_HOST__.release("sync_begin_browser_auth"));
  await status(page).filter({ hasText: "Cloud Sync browser sign-in opened" }).waitFor();
  assert.equal((await calls(page, "sync_begin_browser_auth")).length, 1);
  // The sign-in completes outside the page once the page shows the answer; its status event arrives.
  await host(page, () => window.__QUENVALE_HOST__.completeBrowserSignIn());
  await sync.getByText("Signed in \u00b7 off").waitFor();
  await host(page, () => (window.__QUENVALE_HOST__.failures.sync_enable = "sign in before running Cloud Sync"));
  await sync.getByRole("button", { name: "Enable sync" }).click();
  await status(page).filter({ hasText: "sign in before running Cloud Sync" }).waitFor();
  await host(page, () => delete window.__QUENVALE_HOST__.failures.sync_enable);
  await sync.getByRole("button", { name: "Enable sync" }).click();
  await sync.locator(".system-panel-value", { hasText: "Synced" }).waitFor();
  await sync.getByRole("button", { name: "Pause" }).click();
  await status(page).filter({ hasText: "Cloud Sync paused" }).waitFor();
  await sync.getByRole("button", { name: "Resume" }).click();
  await status(page).filter({ hasText: "Cloud Sync resumed" }).waitFor();
  // A malformed status answer reads as an unavailable status.
  await host(page, () => (window.__QUENVALE_HOST__.answers.sync_status = { state: "bogus" }));
  await host(page, () => window.__QUENVALE_HOST__.emit("quenvale://items-changed", null));
  await sync.getByText("Cloud Sync status unavailable").waitFor();
  await sync.locator(".system-panel-value", { hasText: "Sync failed" }).waitFor();
  await page.screenshot({ path: join(screenshotDir, "settings-cloud-sync.png") });
  await page.context().close();
});

test("Backups: cancel, export once for a double click, inspect failure, import and reset to the Inbox", async (browser, origin) => {
  // Signed in to Cloud Sync, which the import disconnects.
  const signedIn = { signedIn: true, enabled: true, userId: "user_1", state: "synced", message: "Synced" };
  const page = await openPage(browser, origin, { ...seed, sync: signedIn });
  await page.getByLabel("Inbox 1").waitFor();
  await page.getByLabel("Questions 0").click();
  await openSettingsByKeyboard(page);
  const panel = settingsView(page).getByRole("region", { name: "Backups" });
  await panel.getByRole("button", { name: "Export backup" }).click();
  await status(page).filter({ hasText: "Backup export canceled" }).waitFor();
  await host(page, () => {
    window.__QUENVALE_HOST__.dialogPaths = ["/tmp/quenvale-backup.zip"];
    window.__QUENVALE_HOST__.hold("export_backup");
  });
  await panel.getByRole("button", { name: "Export backup" }).dblclick();
  await panel.getByText("Working").waitFor();
  await host(page, () => window.__QUENVALE_HOST__.release("export_backup"));
  await status(page)
    .filter({ hasText: /^Exported backup \(2 captures, 2 Spaces, 1 deleted\) to \/tmp\/quenvale-backup.zip$/ })
    .waitFor();
  assert.equal((await calls(page, "export_backup")).length, 1);
  await host(page, () => (window.__QUENVALE_HOST__.answers.export_backup = { outputPath: "/tmp/x.zip" }));
  await panel.getByRole("button", { name: "Export backup" }).click();
  await messageBar(page)
    .filter({ hasText: /^Could not export the backup$/ })
    .waitFor();

  await host(page, () => (window.__QUENVALE_HOST__.dialogPaths = ["/tmp/notes.txt"]));
  await panel.getByRole("button", { name: "Import backup" }).click();
  await messageBar(page)
    .filter({ hasText: /^This file is not a Quenvale backup: it is not a ZIP archive$/ })
    .waitFor();
  await host(page, () => (window.__QUENVALE_HOST__.dialogPaths = ["/tmp/quenvale-backup.zip"]));
  await panel.getByRole("button", { name: "Import backup" }).click();
  await status(page).filter({ hasText: "Backup ready (2 captures, 2 Spaces, 1 deleted)" }).waitFor();
  assert.equal(await messageBar(page).count(), 0, "a new status replaces the failure");
  await panel.getByText("Replaces local data and disconnects Cloud Sync.").waitFor();
  await page.screenshot({ path: join(screenshotDir, "settings-backup-pending.png") });
  await host(
    page,
    () =>
      (window.__QUENVALE_HOST__.failures.import_backup =
        "wait for the current Cloud Sync run to finish before importing a backup (Cloud Sync is syncing)"),
  );
  await panel.getByRole("button", { name: "Replace local data" }).click();
  await messageBar(page)
    .filter({ hasText: /^Could not import the backup: wait for the current Cloud Sync run/ })
    .waitFor();
  await panel.getByRole("button", { name: "Replace local data" }).waitFor();
  await host(page, () => delete window.__QUENVALE_HOST__.failures.import_backup);
  await panel.getByRole("button", { name: "Replace local data" }).click();
  await status(page).filter({ hasText: "Imported backup; Cloud Sync disconnected" }).waitFor();
  await page.locator(".queue-button.selected", { hasText: "Inbox" }).waitFor();
  assert.deepEqual(await calls(page, "import_backup"), [
    { inputPath: "/tmp/quenvale-backup.zip", confirmReplace: true },
    { inputPath: "/tmp/quenvale-backup.zip", confirmReplace: true },
  ]);
  await page.context().close();
});

test("Backups: on a device never signed in to Cloud Sync the import says nothing of disconnecting it", async (browser, origin) => {
  const page = await openPage(browser, origin, seed);
  await page.getByLabel("Inbox 1").waitFor();
  await openSettingsByKeyboard(page);
  const panel = settingsView(page).getByRole("region", { name: "Backups" });
  await host(page, () => (window.__QUENVALE_HOST__.dialogPaths = ["/tmp/quenvale-backup.zip"]));
  await panel.getByRole("button", { name: "Import backup" }).click();
  await panel.locator(".shortcut-warning", { hasText: /^Replaces local data\.$/ }).waitFor();
  await panel.getByRole("button", { name: "Replace local data" }).click();
  await status(page)
    .filter({ hasText: /^Imported backup$/ })
    .waitFor();
  await page.context().close();
});

test("Updates: manual check, failed install brings the download, the daily check across two page loads", async (browser, origin) => {
  const page = await openPage(browser, origin, { ...seed, update });
  await page.getByLabel("Inbox 1").waitFor();
  // The automatic check ran once at start and found the update.
  await page.getByRole("button", { name: "System 1 alert" }).waitFor();
  const stored = await page.evaluate(() => localStorage.getItem("quenvale:update-check:stable"));
  assert.ok(Number(stored) > 0, `stored time ${stored}`);
  await openSettingsByKeyboard(page);
  const panel = settingsView(page).getByRole("region", { name: "Quenvale updates" });
  await panel.getByText("Version 0.3.0 \u00b7 stable").waitFor();
  await panel.getByText("Updates check stable/latest.json").waitFor();
  await panel.getByRole("button", { name: "Check for updates" }).click();
  await panel.getByText("Update 0.4.0 available", { exact: true }).waitFor();
  await panel.getByText("No release notes provided.").waitFor();
  assert.equal(
    await panel.getByRole("button", { name: /^Download / }).count(),
    0,
    "no download while in-app install is offered",
  );
  await host(page, () => window.__QUENVALE_HOST__.hold("install_update"));
  await panel.getByRole("button", { name: "Install update" }).dblclick();
  await host(page, () => window.__QUENVALE_HOST__.release("install_update"));
  await panel.getByText("Update install failed. Manual download is available.").waitFor();
  assert.equal((await calls(page, "install_update")).length, 1);
  await panel.getByRole("button", { name: "Download Linux x86_64 .deb package" }).click();
  await status(page).filter({ hasText: "Opening Linux x86_64 .deb package download" }).waitFor();
  assert.deepEqual((await calls(page, "open_update_download")).at(-1), {
    version: "0.4.0",
    url: update.downloads[0].url,
  });
  await page.screenshot({ path: join(screenshotDir, "settings-updates.png") });

  await page.reload();
  await page.getByLabel("Inbox 1").waitFor();
  await page.waitForFunction(() => window.__QUENVALE_HOST__.calls.some((c) => c.cmd === "sync_status"));
  assert.equal((await calls(page, "check_for_update")).length, 0, "checked once a day");
  await page.evaluate(() => localStorage.setItem("quenvale:update-check:stable", "abc"));
  await page.reload();
  await page.waitForFunction(() => window.__QUENVALE_HOST__.calls.some((c) => c.cmd === "check_for_update"));
  // A failed automatic check removes the key so the next load tries again.
  await page.evaluate(() => localStorage.removeItem("quenvale:update-check:stable"));
  await page.addInitScript(() => {
    const install = () => {
      const fake = window.__QUENVALE_HOST__;
      if (fake) fake.failures.check_for_update = "update endpoint unreachable";
      else setTimeout(install, 0);
    };
    install();
  });
  await page.reload();
  await page.waitForFunction(() => window.__QUENVALE_HOST__.calls.some((c) => c.cmd === "check_for_update"));
  await page.waitForFunction(() => localStorage.getItem("quenvale:update-check:stable") === null);
  await page.context().close();
});
