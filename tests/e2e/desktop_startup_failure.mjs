// A start-up failure in the real program under Xvfb, as when it is started from
// a menu: besides standard error, the failure shows in a small dialog, and
// neither names the folder the program was built in. Closing the dialog ends
// the program; the damaged database is left as it was.
// Run: node desktop_startup_failure.mjs <quenvale-desktop>.
import { execFile, spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import assert from "node:assert/strict";
import { checklist, privateProgramEnv, runChecks, until } from "./webdriver_client.mjs";

const program = process.argv[2] && resolve(process.argv[2]);
if (!program) throw new Error("usage: desktop_startup_failure.mjs <quenvale-desktop>");
const sourceRoot = resolve(dirname(fileURLToPath(import.meta.url)), "../..");

const base = mkdtempSync(join(tmpdir(), "qv-desktop-startup-failure-"));
mkdirSync(join(base, "home"), { recursive: true });
mkdirSync(join(base, "data"), { recursive: true });
const { failures, check } = checklist();
const xdotool = (...args) => promisify(execFile)("xdotool", args).then((r) => r.stdout.trim());
let output = "";
let child;

async function main() {
  const database = join(base, "data", "quenvale.sqlite");
  const damaged = Buffer.from("this is not a database, and it must stay as it is\n".repeat(200));
  writeFileSync(database, damaged);
  let status;
  child = spawn(program, [], { env: privateProgramEnv(base), stdio: ["ignore", "pipe", "pipe"] });
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  child.on("exit", (code) => (status = code));

  let dialog = "";
  await check("the failure shows in a dialog", async () => {
    await until("the dialog", async () => {
      dialog = await xdotool("search", "--name", "^Quenvale could not start$").catch(() => "");
      return dialog !== "" || status !== undefined;
    }, 600);
    assert.notEqual(dialog, "", `no dialog; the program ended with ${status}`);
    assert.match(output, /start-up failure shown in a dialog/);
  });

  await check("standard error carries the failure with its cause and no build folder", async () => {
    assert.match(output, /open quenvale local database: .*file is not a database/);
    assert.ok(!output.includes(sourceRoot), `the output names ${sourceRoot}`);
    assert.match(output, /message=src\/desktop_app\/main\.cpp:\d+:\d+: open quenvale local database/);
  });

  await check("closing the dialog ends the program and the database is untouched", async () => {
    // No window manager: give the dialog the keyboard, then press Escape as a user would.
    const window = dialog.split("\n")[0];
    await until("the dialog mapped", async () => (await xdotool("windowfocus", "--sync", window).then(() => true, () => false)));
    await xdotool("key", "Escape");
    await until("the program's end", async () => status !== undefined, 600);
    assert.notEqual(status, 0);
    assert.deepEqual(readFileSync(database), damaged);
  });
}

await runChecks(main, {
  failures,
  output: () => output,
  cleanup: async () => {
    if (child && child.exitCode === null) child.kill("SIGKILL");
    rmSync(base, { recursive: true, force: true });
  },
});
