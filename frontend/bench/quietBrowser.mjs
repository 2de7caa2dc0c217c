// Debian's Chromium driven over its DevTools pipe with only the Page, Target
// and Emulation domains, for timing page start-up. A test driver enables the
// Runtime domain, and with it attached V8 records a full stack for every
// Error object made (React makes several while its module loads) and
// re-parses the functions on that stack for their source positions: some
// 100 ms of driver cost inside the measured start-up. Without the Runtime
// domain the page runs as it does with no debugger attached.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromiumFlags, chromiumPath } from "../e2e/harness.mjs";

export async function launchQuietBrowser() {
  const profile = mkdtempSync(join(tmpdir(), "quenvale-bench-"));
  const child = spawn(
    chromiumPath,
    [
      ...chromiumFlags,
      "--headless",
      "--hide-scrollbars",
      "--mute-audio",
      "--no-default-browser-check",
      "--disable-extensions",
      "--disable-default-apps",
      "--disable-field-trial-config",
      "--disable-background-timer-throttling",
      "--disable-backgrounding-occluded-windows",
      "--disable-renderer-backgrounding",
      "--disable-dev-shm-usage",
      "--no-startup-window",
      "--remote-debugging-pipe",
      `--user-data-dir=${profile}`,
    ],
    { stdio: ["ignore", "ignore", "ignore", "pipe", "pipe"] },
  );
  const [, , , toBrowser, fromBrowser] = child.stdio;
  let nextId = 1;
  const pending = new Map();
  const waiters = [];
  let buffered = "";
  fromBrowser.on("data", (chunk) => {
    buffered += chunk.toString("utf8");
    let end;
    while ((end = buffered.indexOf("\0")) >= 0) {
      const message = JSON.parse(buffered.slice(0, end));
      buffered = buffered.slice(end + 1);
      if (message.id !== undefined) {
        const call = pending.get(message.id);
        pending.delete(message.id);
        if (message.error) call.reject(new Error(`${call.method}: ${message.error.message}`));
        else call.resolve(message.result);
      } else {
        for (const waiter of [...waiters]) {
          if (waiter.method === message.method && waiter.sessionId === message.sessionId) {
            waiters.splice(waiters.indexOf(waiter), 1);
            waiter.resolve(message.params);
          }
        }
      }
    }
  });
  const send = (method, params = {}, sessionId) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject, method });
      toBrowser.write(`${JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) })}\0`);
    });
  const event = (method, sessionId) => new Promise((resolve) => waiters.push({ method, sessionId, resolve }));

  return {
    // A fresh profile-less context per page, as a test driver's new context.
    async openPage({ width, height, locale, timezoneId, initScripts }) {
      const { browserContextId } = await send("Target.createBrowserContext", { disposeOnDetach: true });
      const { targetId } = await send("Target.createTarget", { url: "about:blank", browserContextId });
      const { sessionId } = await send("Target.attachToTarget", { targetId, flatten: true });
      const call = (method, params) => send(method, params, sessionId);
      await call("Page.enable");
      await call("Emulation.setDeviceMetricsOverride", { width, height, deviceScaleFactor: 1, mobile: false });
      await call("Emulation.setLocaleOverride", { locale });
      await call("Emulation.setTimezoneOverride", { timezoneId });
      for (const source of initScripts) await call("Page.addScriptToEvaluateOnNewDocument", { source });
      return {
        async goto(url) {
          const loaded = event("Page.loadEventFired", sessionId);
          await call("Page.navigate", { url });
          await loaded;
        },
        // Evaluated once and awaited in the page; no polling.
        async evaluate(expression) {
          const { result, exceptionDetails } = await call("Runtime.evaluate", {
            expression,
            awaitPromise: true,
            returnByValue: true,
          });
          if (exceptionDetails) throw new Error(exceptionDetails.exception?.description ?? exceptionDetails.text);
          return result.value;
        },
        close: () => send("Target.disposeBrowserContext", { browserContextId }),
      };
    },
    async close() {
      await send("Browser.close").catch(() => undefined);
      await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once("exit", resolve)));
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
