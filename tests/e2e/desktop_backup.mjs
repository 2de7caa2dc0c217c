// A backup round trip in the real desktop program under Xvfb: the save and
// open dialogs (answered by the automation mode's scripted paths), export,
// inspect and import, and the workbench reloading on the items-changed event.
// Run: node desktop_backup.mjs <quenvale-desktop>.
import { existsSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { programRun } from "./program.mjs";
import { pageScripts, until } from "./webdriver_client.mjs";

const program = process.argv[2];
if (!program) throw new Error("usage: desktop_backup.mjs <quenvale-desktop>");

const e2e = programRun("qv-desktop-backup-");
const { check } = e2e;
const archive = join(e2e.base, "backups", "quenvale-backup.quenvale.zip");

async function main() {
  const app = await e2e.start(program, { env: { QV_INVOKE_DIALOG_PATHS: archive } });
  const { value } = pageScripts(app.session, 60000);
  const pageText = () => value(`return document.body.innerText;`);
  await until("the workbench", async () => (await value(`return document.body.dataset.surface || null;`)) === "workbench");

  let exported;
  await check("export through the save dialog and export_backup", async () => {
    await value(`return host.invoke("capture_item", { body: "Kept in the backup", queueId: null, spaceId: null, source: "e2e" });`);
    const chosen = await value(`return host.invoke("choose_backup_export_path", {});`);
    assert.equal(chosen, archive);
    exported = await value(`return host.invoke("export_backup", { outputPath: ${JSON.stringify(archive)} });`);
    assert.equal(exported.outputPath, archive);
    assert.equal(exported.summary.itemCount, 1);
    assert.equal(exported.summary.hasSqliteSnapshot, true);
    assert.ok(existsSync(archive));
  });

  await check("inspect_backup answers the same summary", async () => {
    const summary = await value(`return host.invoke("inspect_backup", { inputPath: ${JSON.stringify(archive)} });`);
    assert.deepEqual(summary, exported.summary);
  });

  await check("import_backup replaces the data and the workbench shows it", async () => {
    await value(`return host.invoke("capture_item", { body: "Captured after the backup", queueId: null, spaceId: null, source: "e2e" });`);
    await until("the later capture listed", async () => (await pageText()).includes("Captured after the backup"));
    const chosen = await value(`return host.invoke("choose_backup_import_path", {});`);
    assert.equal(chosen, archive);
    const refused = await value(`return host.invoke("import_backup", { inputPath: ${JSON.stringify(archive)}, confirmReplace: false })
      .then(() => "answered", (e) => String(e));`);
    assert.equal(refused, "backup import requires --confirm-replace");
    const result = await value(`return host.invoke("import_backup", { inputPath: ${JSON.stringify(archive)}, confirmReplace: true });`);
    assert.equal(result.inputPath, archive);
    assert.match(result.rollbackPath, /quenvale\.rollback-\d{8}-\d{6}-[0-9a-f-]{36}\.sqlite$/);
    assert.ok(existsSync(result.rollbackPath));
    await until("the imported list shown", async () => {
      const text = await pageText();
      return text.includes("Kept in the backup") && !text.includes("Captured after the backup");
    });
  });
}

await e2e.finish(main);
