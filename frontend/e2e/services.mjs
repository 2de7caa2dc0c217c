// Browser tests of the Settings cards of hosted services a build may not have.
import assert from "node:assert/strict";
import { join } from "node:path";
import { openPage, screenshotDir } from "./harness.mjs";

const seed = { items: [{ body: "Call the framer" }] };
const none = { cloudSyncConfigured: false, feedbackConfigured: false, updatesConfigured: false };

export const tests = [];
const test = (name, run) => tests.push({ name, run });
const calls = (page, cmd) =>
  page.evaluate((name) => window.__QUENVALE_HOST__.calls.filter((c) => c.cmd === name).map((c) => c.args), cmd);
const settingsView = (page) => page.getByRole("region", { name: "System settings" });

async function openSettings(page) {
  await page.locator(".system-chrome-button").click();
  await page.getByRole("region", { name: "System summary" }).getByRole("button", { name: "Open Settings" }).click();
  await settingsView(page).waitFor();
}

async function describedBy(button) {
  return button.evaluate((node) => document.getElementById(node.getAttribute("aria-describedby"))?.textContent ?? "");
}

for (const width of [1600, 960]) {
  test(`at ${width} px a build without hosted services says so on each card and offers nothing that cannot work`, async (browser, origin) => {
    const page = await openPage(browser, origin, { ...seed, services: none }, "", { width, height: 800 });
    await page.getByLabel("Inbox 1").waitFor();
    await page.waitForFunction(() => window.__QUENVALE_HOST__.calls.some((c) => c.cmd === "get_app_version"));
    // The system menu says of each service the build lacks what its card says.
    await page.locator(".system-chrome-button").click();
    const summary = page.getByRole("region", { name: "System summary" });
    await summary.waitFor();
    const rows = await summary.locator(".system-menu-row").evaluateAll((nodes) =>
      nodes.map((node) => {
        const value = node.querySelector(".system-menu-value");
        return [
          node.querySelector(".system-menu-name").textContent,
          value.textContent,
          value.scrollWidth <= value.clientWidth &&
            value.getBoundingClientRect().right <= node.getBoundingClientRect().right + 1,
        ];
      }),
    );
    assert.deepEqual(rows.map(([name, value]) => [name, value]).slice(0, 3), [
      ["Cloud Sync", "Not set up"],
      ["Updates", "Not set up"],
      ["Backups", "Local"],
    ]);
    assert.ok(
      rows.every(([, , whole]) => whole),
      `every value shows whole: ${JSON.stringify(rows)}`,
    );
    await page.keyboard.press("Escape");
    await openSettings(page);
    const sync = settingsView(page).getByRole("region", { name: "Cloud Sync" });
    await sync.locator(".system-panel-value", { hasText: "Not set up" }).waitFor();
    const signIn = sync.getByRole("button", { name: "Open browser to sign in" });
    assert.equal(await signIn.isDisabled(), true);
    assert.match(await describedBy(signIn), /^Cloud Sync is not set up in this build/);
    // Disabled, it has not the accent's fill that an action to press has.
    const fill = await signIn.evaluate((node) => {
      const probe = document.createElement("span");
      probe.style.color = getComputedStyle(document.documentElement).getPropertyValue("--color-accent");
      document.body.append(probe);
      const accent = getComputedStyle(probe).color;
      probe.remove();
      return { background: getComputedStyle(node).backgroundColor, accent };
    });
    assert.notEqual(fill.background, fill.accent, "a disabled sign-in is not filled green");

    const feedback = settingsView(page).getByRole("region", { name: "Feedback" });
    const send = feedback.getByRole("button", { name: "Send feedback" });
    assert.equal(await send.isDisabled(), true);
    assert.match(await describedBy(send), /^Feedback cannot be sent from this build/);

    const updates = settingsView(page).getByRole("region", { name: "Quenvale updates" });
    const check = updates.getByRole("button", { name: "Check for updates" });
    assert.equal(await check.isDisabled(), true);
    assert.match(await describedBy(check), /^Updates are not set up in this build/);
    // Nothing to check at start-up either, so nothing to fail and log.
    assert.equal((await calls(page, "check_for_update")).length, 0);
    assert.equal(await page.getByRole("region", { name: "System alert" }).count(), 0);
    await page.screenshot({ path: join(screenshotDir, `settings-no-services-${width}.png`) });
    await page.context().close();
  });
}

test("an unreachable update server is a quiet message with its cause, not an alert", async (browser, origin) => {
  const page = await openPage(browser, origin, seed, "", { width: 960, height: 800 });
  await page.getByLabel("Inbox 1").waitFor();
  await openSettings(page);
  await page.evaluate(
    () =>
      (window.__QUENVALE_HOST__.failures.check_for_update =
        "fetch the update manifest: error trying to connect: connection refused"),
  );
  const updates = settingsView(page).getByRole("region", { name: "Quenvale updates" });
  await updates.getByRole("button", { name: "Check for updates" }).click();
  const message = updates.getByText("Could not reach the update server: error trying to connect: connection refused");
  await message.waitFor();
  assert.equal(await message.getAttribute("role"), "status");
  assert.equal(await page.getByRole("region", { name: "System alert" }).count(), 0);
  await page.getByRole("button", { name: "System menu, no alerts" }).waitFor();
  await page.screenshot({ path: join(screenshotDir, "settings-update-unreachable-960.png") });
  await page.context().close();
});
