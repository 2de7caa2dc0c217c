// Cloud Sync in the real desktop program under Xvfb, against the project's
// loopback sync service through the configuration overrides, with the tokens
// in a private gnome-keyring: turning sync on, then a capture reaching the
// service by the automatic sync alone (the local-change delay), no command.
// Run: with_secret_service.sh xvfb-run -a node desktop_sync.mjs <quenvale-desktop> <qv-sync-service>.
import { execFileSync, spawn } from "node:child_process";
import { join } from "node:path";
import assert from "node:assert/strict";
import { programRun } from "./program.mjs";
import { pageScripts, until } from "./webdriver_client.mjs";

const [program, syncServiceProgram] = process.argv.slice(2);
if (!program || !syncServiceProgram) throw new Error("usage: desktop_sync.mjs <quenvale-desktop> <qv-sync-service>");

const user = "user_e2e";
const token = `access-${process.pid}-${Date.now()}`;
const e2e = programRun("qv-desktop-sync-");
const { check } = e2e;
const database = join(e2e.base, "data", "quenvale.sqlite");
let service;

async function startSyncService() {
  service = spawn(syncServiceProgram, ["--port", "0", "--token", `${token}=${user}`], { stdio: ["ignore", "pipe", "pipe"] });
  let said = "";
  for (const stream of [service.stdout, service.stderr]) {
    stream.setEncoding("utf8");
    stream.on("data", (text) => { said += text; e2e.log(text); });
  }
  let url;
  await until("the sync service", async () => (url = (said.match(/base_url=(\S+)/) || [])[1]) !== undefined);
  return url;
}

// The service's log for this account, as another device would pull it.
async function pulled(baseUrl, status) {
  const response = await fetch(`${baseUrl}/sync-pull`, {
    method: "POST",
    headers: { "content-type": "application/json", authorization: `Bearer ${token}` },
    body: JSON.stringify({ afterServerSeq: 0, deviceId: status.deviceId, vaultId: status.vaultId }),
  });
  assert.equal(response.status, 200);
  return (await response.json()).events;
}

async function main() {
  const baseUrl = await startSyncService();
  const origin = new URL(baseUrl).origin;
  const app = await e2e.start(program, { env: {
    QUENVALE_SYNC_API_BASE_URL: baseUrl,
    QUENVALE_SUPABASE_URL: origin,
    QUENVALE_SUPABASE_PUBLISHABLE_KEY: "sb_publishable_e2e",
  } });
  const { value, run } = pageScripts(app.session, 60000);
  const status = () => value(`return host.invoke("sync_status", {});`);
  await until("the workbench", async () => (await value(`return document.body.dataset.surface || null;`)) === "workbench");

  await check("signed out, a run is refused and nothing is sent", async () => {
    assert.equal((await status()).state, "signed_out");
    const refused = await run(`return host.invoke("sync_run_once", {});`);
    assert.equal(refused.error, "sign in before running Cloud Sync");
  });

  // The account as a completed sign-in leaves it: tokens in the keyring, the public half in sync_state.
  execFileSync("secret-tool", ["store", "--label=Quenvale Cloud Sync", "xdg:schema", "com.quenvale.desktop.CloudSyncToken",
    "service", "quenvale-cloud-sync", "account", user], { input: JSON.stringify({ accessToken: token, refreshToken: null }) });
  execFileSync("sqlite3", ["-cmd", ".timeout 5000", database,
    `insert or replace into sync_state (key, value) values ('signed_in', 'true'), ('region', 'global'), ` +
    `('user_id', '${user}'), ('account_email', 'e2e@example.com')`]);

  let synced;
  await check("sync_enable answers syncing, then the run turns Cloud Sync on", async () => {
    const started = await value(`return host.invoke("sync_enable", {});`);
    assert.equal(started.state, "syncing");
    assert.equal(started.message, "Cloud Sync is syncing");
    await until("the run's end", async () => (synced = await status()).state === "synced", 600);
    assert.equal(synced.enabled, true);
    assert.equal(synced.accountEmail, "e2e@example.com");
    assert.ok(synced.vaultId && synced.deviceId);
  });

  await check("a capture reaches the sync service by the automatic sync", async () => {
    const body = `Synced by itself ${Date.now()}`;
    await value(`return host.invoke("capture_item", { body: ${JSON.stringify(body)}, queueId: null, spaceId: null, source: "e2e" });`);
    // Pending until the automatic run, due 10 s after the local change.
    assert.equal((await status()).pendingCount, 1);
    await until("the capture at the service", async () => JSON.stringify(await pulled(baseUrl, synced)).includes(body), 900);
    await until("nothing pending", async () => (await status()).pendingCount === 0, 200);
  });
}

await e2e.finish(main, async () => {
  if (service && service.exitCode === null) service.kill("SIGTERM");
});
