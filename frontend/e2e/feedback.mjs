// Browser tests of the feedback dialog against the fake host.
import assert from "node:assert/strict";
import { join } from "node:path";
import { openPage, screenshotDir } from "./harness.mjs";

const seed = {
  items: [{ body: "Call the framer" }],
  sync: {
    signedIn: true,
    enabled: true,
    userId: "user_1",
    accountEmail: "sailor@example.com",
    state: "synced",
    message: "Synced",
  },
};

export const tests = [];
const test = (name, run) => tests.push({ name, run });
const status = (page) => page.locator(".window-title-block p");
const calls = (page, cmd) =>
  page.evaluate((name) => window.__QUENVALE_HOST__.calls.filter((c) => c.cmd === name).map((c) => c.args), cmd);

test("Feedback: prefilled contact, Escape and backdrop keep it open, native refusal shown, diagnostics sent, reset after success", async (browser, origin) => {
  const page = await openPage(browser, origin, seed);
  await page.getByLabel("Inbox 1").waitFor();
  await page.getByRole("button", { name: /^System/ }).click();
  await page.getByRole("region", { name: "System summary" }).getByRole("button", { name: "Open Settings" }).click();
  const send = page.getByRole("button", { name: "Send feedback" });
  await send.focus();
  await page.keyboard.press("Enter");
  const dialog = page.getByRole("dialog", { name: "Send feedback" });
  await dialog.waitFor();
  const contact = dialog.getByPlaceholder("Email or contact handle");
  assert.equal(await contact.inputValue(), "sailor@example.com");
  await page.keyboard.press("Escape");
  await page.mouse.click(5, 5);
  await dialog.waitFor();
  // Cancelling without editing withdraws the prefilled contact; focus goes back to the panel's button.
  await dialog.getByRole("button", { name: "Cancel" }).click();
  await dialog.waitFor({ state: "detached" });
  await page.waitForFunction(() => document.activeElement?.textContent === "Send feedback");
  await page.keyboard.press("Enter");
  await dialog.waitFor();

  const message = dialog.getByLabel("Feedback message");
  const submit = dialog.getByRole("button", { name: "Submit feedback" });
  await message.fill("   ");
  assert.equal(await submit.isDisabled(), true);
  // Scrolled to the top, the refusal must still be in view: it sits outside the scrolling body.
  await message.fill(" ab");
  await dialog.locator(".feedback-body").evaluate((node) => (node.scrollTop = 0));
  await submit.click();
  const short = dialog.getByRole("alert").filter({ hasText: "Feedback message needs at least 3 characters." });
  await short.waitFor();
  assert.equal((await calls(page, "submit_feedback")).length, 0, "two characters are stopped in the page");
  const inView = await short.evaluate((node) => {
    const box = node.getBoundingClientRect();
    const frame = node.closest("[role=dialog]").getBoundingClientRect();
    return box.top >= frame.top && box.bottom <= frame.bottom && box.bottom <= window.innerHeight;
  });
  assert.equal(inView, true, "the refusal is in view");
  // 1001 four-byte characters pass the page's character limit; the native side refuses the bytes.
  await message.fill("🚢".repeat(1001));
  await submit.click();
  await dialog.getByRole("alert").filter({ hasText: "feedback message is too large" }).waitFor();

  await dialog.getByLabel("Feedback category").selectOption("problem");
  await message.fill("The harbour crane view is stuck 東京 🚢");
  await dialog.getByText("More details").click();
  await dialog.getByLabel("Affected area").selectOption("performance");
  await dialog.getByLabel("Include diagnostics").check();
  await dialog.getByText("Diagnostics preview").first().click();
  const preview = dialog.locator("pre[aria-label='Diagnostics preview']");
  await preview.filter({ hasText: "syncState: synced" }).waitFor();
  await preview.filter({ hasText: "rendererDiagnostics:" }).waitFor();
  await page.screenshot({ path: join(screenshotDir, "feedback-dialog.png") });
  await submit.click();
  await dialog.waitFor({ state: "detached" });
  await status(page).filter({ hasText: "Feedback sent. Reference: FB-0001." }).waitFor();
  await page.getByRole("region", { name: "Feedback" }).getByText("Feedback sent. Reference: FB-0001.").waitFor();
  const [, sent] = await calls(page, "submit_feedback");
  assert.equal(sent.request.category, "problem");
  assert.equal(sent.request.area, "performance");
  assert.equal(sent.request.contact, "sailor@example.com");
  assert.equal(sent.request.includeDiagnostics, true);
  assert.ok(sent.request.diagnostics.rendererDiagnostics.length <= 8);
  assert.equal(sent.request.timezone, "UTC");

  await send.click();
  await dialog.waitFor();
  assert.equal(await dialog.getByLabel("Feedback category").inputValue(), "problem");
  assert.equal(await message.inputValue(), "");
  assert.equal(await dialog.getByLabel("Include diagnostics").isChecked(), false);
  await page.context().close();
});
