// Cloud Sync in the real desktop program under Xvfb, against the project's
// loopback sync and auth services through the configuration overrides, with
// the tokens in a private gnome-keyring. Everything goes the way a user goes:
// the Cloud Sync panel of Settings, the program's own opener starting the
// "browser" (a recording default handler, see test_browser.mjs), the start
// page's password form, then Enable sync in the panel, a capture reaching the
// service by the automatic sync alone, and Sign out.
// Run: with_secret_service.sh xvfb-run -a node desktop_sync.mjs <quenvale-desktop> <qv-sync-service>.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { pageControls, programRun } from "./program.mjs";
import { pageScripts, until as waitUntil } from "./webdriver_client.mjs";

const [program, syncServiceProgram] = process.argv.slice(2).map((path) => path && resolve(path));
if (!program || !syncServiceProgram) throw new Error("usage: desktop_sync.mjs <quenvale-desktop> <qv-sync-service>");

const here = dirname(fileURLToPath(import.meta.url));
const email = "e2e@example.com";
const password = `pw ${process.pid} & more`;
const wrongPassword = `not-${process.pid}`;
const e2e = programRun("qv-desktop-sync-");
const { base, check } = e2e;
const opened = join(base, "browser-opened.txt");
let service;
// The program shares a loaded machine: waits get thirty seconds unless said otherwise.
const until = (what, test, tries = 600) => waitUntil(what, test, tries);

async function startSyncService() {
  service = spawn(syncServiceProgram, ["--port", "0", "--auth", "--user", `${email}=${password}`],
    { stdio: ["ignore", "pipe", "pipe"] });
  let said = "";
  for (const stream of [service.stdout, service.stderr]) {
    stream.setEncoding("utf8");
    stream.on("data", (text) => { said += text; e2e.log(text); });
  }
  await until("the sync and auth services", async () => /publishable_key=\S+/.test(said));
  return {
    baseUrl: said.match(/base_url=(\S+)/)[1],
    authUrl: said.match(/supabase_url=(\S+)/)[1],
    key: said.match(/publishable_key=(\S+)/)[1],
  };
}

// The program's opener finds the test browser as the default http handler of its private XDG folders.
function installTestBrowser() {
  const dataHome = join(base, "xdg", "data");
  const configHome = join(base, "xdg", "config");
  mkdirSync(join(dataHome, "applications"), { recursive: true });
  mkdirSync(configHome, { recursive: true });
  writeFileSync(join(dataHome, "applications", "qv-test-browser.desktop"),
    "[Desktop Entry]\nType=Application\nName=Quenvale test browser\nNoDisplay=true\n" +
    `Exec="${process.execPath}" "${join(here, "test_browser.mjs")}" %u\n` +
    "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  writeFileSync(join(configHome, "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/http=qv-test-browser.desktop\n" +
    "x-scheme-handler/https=qv-test-browser.desktop\n");
  return { XDG_DATA_HOME: dataHome, XDG_CONFIG_HOME: configHome, QV_E2E_BROWSER_LOG: opened };
}

const openedUrls = () => (existsSync(opened) ? readFileSync(opened, "utf8").split("\n").filter(Boolean) : []);

// What `secret-tool lookup` prints for the account: the stored token record, or nothing.
function keyringRecord(userId) {
  try {
    return execFileSync("secret-tool", ["lookup", "service", "quenvale-cloud-sync", "account", userId],
      { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
  } catch {
    return "";
  }
}

// The start page's form as a browser reads it: where it posts and its hidden state.
function startForm(html) {
  const action = (html.match(/<form method="post" action="([^"]+)">/) || [])[1];
  const state = (html.match(/<input type="hidden" name="state" value="([^"]+)">/) || [])[1];
  assert.ok(action && state, `no sign-in form in the start page: ${html.slice(0, 200)}`);
  return { action: action.replaceAll("&amp;", "&"), state };
}

// Loads the opened start page and submits its Login form; answers the result page's heading and message.
async function signInInBrowser(url, pass) {
  const start = await fetch(url);
  assert.equal(start.status, 200);
  // The start page's cookie ties the form to this browser; a browser sends it back.
  const cookie = (start.headers.get("set-cookie") || "").split(";")[0];
  assert.match(cookie, /^quenvale_sign_in=[A-Za-z0-9_-]{43}$/);
  const form = startForm(await start.text());
  assert.equal(form.state, new URL(url).searchParams.get("state"));
  const done = await fetch(form.action, {
    method: "POST",
    headers: { "content-type": "application/x-www-form-urlencoded", cookie },
    body: new URLSearchParams({ state: form.state, mode: "login", email, password: pass, password_confirm: "" }).toString(),
  });
  assert.equal(done.status, 200);
  const page = await done.text();
  return { state: form.state, heading: (page.match(/<h1>(.*?)<\/h1>/) || [])[1], message: (page.match(/<p>(.*?)<\/p>/) || [])[1] };
}

// The service's log for this account, as another device would pull it with the stored access token.
async function pulled(baseUrl, status, accessToken) {
  const response = await fetch(`${baseUrl}/sync-pull`, {
    method: "POST",
    headers: { "content-type": "application/json", authorization: `Bearer ${accessToken}` },
    body: JSON.stringify({ afterServerSeq: 0, deviceId: status.deviceId, vaultId: status.vaultId }),
  });
  assert.equal(response.status, 200);
  return (await response.json()).events;
}

async function main() {
  const { baseUrl, authUrl, key } = await startSyncService();
  const app = await e2e.start(program, { env: {
    QUENVALE_SYNC_API_BASE_URL: baseUrl,
    QUENVALE_SUPABASE_URL: authUrl,
    QUENVALE_SUPABASE_PUBLISHABLE_KEY: key,
    // Every line of the sign-in listener too, so the check for secrets below sees them all.
    QUENVALE_LOG_LEVEL: "trace",
    ...installTestBrowser(),
  } });
  const s = app.session;
  const { call, read, click, shot: shotOf, status: statusLine } = pageControls(s);
  // Finding an element waits for it: the panel renders an action's answer after the click.
  await call(`${s}/timeouts`, "POST", { implicit: 30000 });
  const { value, run } = pageScripts(s, 60000);
  const press = (text) =>
    click(`//section[@aria-label='Cloud Sync']//button[normalize-space()='${text}' and not(@disabled)]`);
  // The panel's value line and the texts of its buttons, as a user reads them.
  const panel = () => read(`const panel = document.querySelector("section.cloud-sync-panel");
    return panel && { label: panel.querySelector(".system-panel-value").textContent,
      buttons: [...panel.querySelectorAll(".sync-actions button")].map((b) => b.textContent.trim()) };`);
  const untilPanel = async (label, buttons) => {
    try {
      await until(`the panel "${label}"`, async () => {
        const now = await panel();
        return now.label === label && JSON.stringify(now.buttons) === JSON.stringify(buttons);
      });
    } catch (error) {
      throw new Error(`${error.message}; it shows ${JSON.stringify(await panel())}`);
    }
  };
  const status = () => value(`return host.invoke("sync_status", {});`);
  const shot = (name) => shotOf(name, "section.cloud-sync-panel");
  // Presses "Open browser to sign in" and answers the address the program had the browser open.
  const openSignIn = async () => {
    const before = openedUrls().length;
    await press("Open browser to sign in");
    await until("the status text of the opened sign-in", async () => (await statusLine()) === "Cloud Sync browser sign-in opened");
    await until("the browser to be opened", async () => openedUrls().length === before + 1);
    const url = openedUrls()[before];
    assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/auth\/start\?state=[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    return url;
  };
  const secrets = [password, encodeURIComponent(password), new URLSearchParams({ password }).toString().slice(9), wrongPassword];

  await until("the workbench", async () => (await value(`return document.body.dataset.surface || null;`)) === "workbench");

  await check("signed out, Settings shows the browser sign-in and a run is refused", async () => {
    await click(".system-chrome-button");
    await click(".system-menu .primary-button");
    await untilPanel("Signed out", ["Open browser to sign in"]);
    assert.equal((await status()).state, "signed_out");
    const refused = await run(`return host.invoke("sync_run_once", {});`);
    assert.equal(refused.error, "sign in before running Cloud Sync");
    await shot("desktop-sync-signed-out.png");
  });

  await check("a refused password shows the failure page and nothing is stored", async () => {
    const url = await openSignIn();
    const result = await signInInBrowser(url, wrongPassword);
    secrets.push(result.state);
    assert.equal(result.heading, "Cloud Sync sign-in failed");
    assert.match(result.message, /^Supabase Auth returned 400 Bad Request: .*Invalid login credentials/);
    assert.equal((await status()).signedIn, false);
    await untilPanel("Signed out", ["Open browser to sign in"]);
  });

  let signedIn;
  let tokens;
  await check("password sign-in in the browser signs the panel in, with the tokens in the keyring", async () => {
    // The failure ended that listener: the user starts again from the panel.
    const url = await openSignIn();
    const result = await signInInBrowser(url, password);
    secrets.push(result.state);
    assert.deepEqual([result.heading, result.message], ["Cloud Sync sign-in complete", "You can return to Quenvale."]);
    // The listener's status event reaches the page: no reload, no command of the page.
    await untilPanel("Signed in · off", ["Enable sync", "Sign out"]);
    signedIn = await status();
    assert.equal(signedIn.signedIn, true);
    assert.equal(signedIn.enabled, false);
    assert.equal(signedIn.accountEmail, email);
    assert.ok(signedIn.userId);
    // The account shows in the panel at once, so a sign-in the user did not make is seen.
    assert.equal(await read(`return document.querySelector("section.cloud-sync-panel .sync-account")?.textContent;`),
      `Signed in as ${email}`);
    // The running program writes no core file and cannot be attached to: its tokens stay in it.
    const limits = readFileSync(`/proc/${app.pid()}/limits`, "utf8");
    assert.match(limits, /^Max core file size\s+0\s+0\s/m);
    tokens = JSON.parse(keyringRecord(signedIn.userId));
    assert.ok(tokens.accessToken && tokens.refreshToken, "both tokens are in the keyring");
    secrets.push(tokens.accessToken, tokens.refreshToken);
    await shot("desktop-sync-signed-in.png");
  });

  let synced;
  await check("Enable sync in the panel turns Cloud Sync on", async () => {
    await press("Enable sync");
    await untilPanel("Synced", ["Sync now", "Pause", "Sign out"]);
    synced = await status();
    assert.equal(synced.enabled, true);
    assert.equal(synced.state, "synced");
    assert.equal(synced.accountEmail, email);
    assert.ok(synced.vaultId && synced.deviceId);
    await shot("desktop-sync-panel.png");
  });

  await check("a capture reaches the sync service by the automatic sync", async () => {
    const body = `Synced by itself ${Date.now()}`;
    await value(`return host.invoke("capture_item", { body: ${JSON.stringify(body)}, queueId: null, spaceId: null, source: "e2e" });`);
    // Pending until the automatic run, due 10 s after the local change.
    assert.equal((await status()).pendingCount, 1);
    await until("the capture at the service", async () => JSON.stringify(await pulled(baseUrl, synced, tokens.accessToken)).includes(body), 900);
    await until("nothing pending", async () => (await status()).pendingCount === 0);
    await untilPanel("Synced", ["Sync now", "Pause", "Sign out"]);
  });

  await check("Sign out with a change not sent yet asks first, and Cancel keeps the sign-in", async () => {
    await press("Pause");
    await untilPanel("Paused", ["Sync now", "Resume", "Sign out"]);
    await value(`return host.invoke("capture_item", { body: "Not sent before the sign-out", queueId: null, spaceId: null, source: "e2e" });`);
    await until("the change pending", async () => (await status()).pendingCount === 1);
    await press("Sign out");
    await untilPanel("Paused", ["Sign out", "Cancel"]);
    assert.equal(await read(`return document.querySelector("section.cloud-sync-panel .shortcut-warning")?.textContent;`),
      "1 change on this device is not sent yet. Signing out keeps it here, and the next account signed in on this device gets it, with everything else this device holds.");
    await shot("desktop-sync-sign-out-asks.png");
    await press("Cancel");
    await untilPanel("Paused", ["Sync now", "Resume", "Sign out"]);
    assert.equal((await status()).signedIn, true);
    await press("Sign out");
    await untilPanel("Paused", ["Sign out", "Cancel"]);
  });

  await check("Sign out in the panel takes the tokens out of the keyring", async () => {
    await press("Sign out");
    await untilPanel("Signed out", ["Open browser to sign in"]);
    assert.equal((await status()).pendingCount, 1, "the unsent change stays on this device");
    const out = await status();
    assert.equal(out.signedIn, false);
    assert.equal(out.userId, null);
    assert.equal(keyringRecord(signedIn.userId), "");
  });

  await check("the program's log holds no password, token or sign-in state", async () => {
    assert.ok(app.output().includes("Cloud Sync browser auth completed"), "the sign-in was logged");
    const logFile = join(base, "home", ".local", "state", "com.quenvale.desktop", "logs", "quenvale.log");
    const logged = app.output() + (existsSync(logFile) ? readFileSync(logFile, "utf8") : "");
    for (const secret of secrets.filter(Boolean)) assert.ok(!logged.includes(secret), `the log holds ${secret}`);
  });
}

await e2e.finish(main, async () => {
  if (service && service.exitCode === null) service.kill("SIGTERM");
});
