// Bursts of workbench actions through WebKitWebDriver with idle gaps between
// them, in the real program under Xvfb: Star and Unstar, an edit saved, and the
// four queue views, a burst at a time, with a pause after each long enough
// for the engine to let its idle script contexts go, and one call whose answer
// comes after such a gap (a loopback feedback service that answers late). The
// program must answer every action and still be running at the end.
// Run: node desktop_endurance.mjs <quenvale-desktop> [bursts] [pause ms].
import { resolve } from "node:path";
import assert from "node:assert/strict";
import { closeServers, loopbackServer } from "./loopback_hosts.mjs";
import { pageControls, programRun } from "./program.mjs";
import { alive, pageScripts, request, sleep, until } from "./webdriver_client.mjs";

const program = process.argv[2] && resolve(process.argv[2]);
if (!program) throw new Error("usage: desktop_endurance.mjs <quenvale-desktop> [bursts] [pause ms]");
const bursts = Number(process.argv[3] || 5);
const pauseMs = Number(process.argv[4] || 11000);
const burstActions = 40;

const e2e = programRun("qv-desktop-endurance-");
const { check } = e2e;

async function main() {
  // Later than the engine keeps an idle script context.
  const lateMs = 12000;
  const feedback = await loopbackServer(() => ({ text: JSON.stringify({ receiptId: "FB-LATE-1", message: "" }) }),
    { delayMs: lateMs });
  const app = await e2e.start(program, {
    watchExit: true,
    env: { QUENVALE_FEEDBACK_API_BASE_URL: feedback.origin },
  });
  const s = app.session;
  const { value } = pageScripts(s, 30000);
  const { click, read } = pageControls(s, { timeoutMs: 30000 });
  await until("the main page", async () => app.output().includes("page loaded label=main"), 600);
  await value(`for (let i = 0; i < 60; i++) {
      await host.invoke("capture_item", { body: "Endurance note " + i, queueId: null, spaceId: "space_general", source: "desktop_hotkey" });
    }`);
  const label = (name) => `button.queue-button[aria-label^='${name} ']`;
  const starButton = ".action-row .starred-action-button";
  await click(label("Inbox"));
  await until("the current item", () => read(`return !!document.querySelector(arguments[0]);`, starButton), 600);

  // One action is one driver call that changes what the page shows.
  const cycle = [
    () => click(starButton),
    () => click(starButton),
    () => click("//div[@aria-label='Current item actions']/button[normalize-space()='Edit']"),
    () => click("form.current-item-editor button[type='submit']"),
    () => click(label("Questions")),
    () => click(label("Starred")),
    () => click(label("Trash")),
    () => click(label("Inbox")),
  ];
  let actions = 0;
  await check(`${bursts} bursts of ${burstActions} actions with ${pauseMs} ms gaps are all answered`, async () => {
    for (let burst = 0; burst < bursts; burst++) {
      for (let i = 0; i < burstActions; i++) {
        const step = cycle[actions % cycle.length];
        // A control appears once the answer of the step before has rendered.
        await until(`action ${actions}`, async () => (await step(), true), 200);
        actions++;
      }
      assert.ok(alive(app.pid()), `the program ended after ${actions} actions: ${app.exitStatus() ?? "?"}`);
      // The late answer below makes the gap after the last burst.
      if (burst + 1 < bursts) await sleep(pauseMs);
    }
  });

  await check("an answer that comes after an idle gap reaches the page", async () => {
    const receipt = await value(`return (await host.invoke("submit_feedback", { request: {
        category: "other", area: "other", impact: "unknown", message: "Late answer", contact: null,
        includeDiagnostics: false, diagnostics: null, locale: "en-US", timezone: "UTC" } })).receiptId;`);
    assert.equal(receipt, "FB-LATE-1");
    await sleep(pauseMs);
  });

  await check("the program still runs and answers after the last gap", async () => {
    assert.ok(alive(app.pid()), `the program ended with status ${app.exitStatus() ?? "?"} after ${actions} actions`);
    const version = await value(`return (await host.invoke("get_app_version", {})).version;`);
    assert.equal(typeof version, "string");
    assert.equal(app.exitStatus(), undefined);
  });
  await request(`${s}`, "DELETE").catch(() => {});
}

await e2e.finish(main, closeServers);
