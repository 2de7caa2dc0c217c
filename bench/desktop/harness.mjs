// Shared by the desktop benchmarks: seeding a store through the program's own
// command interface (qv-invoke), as the program itself writes, a cold
// launch of the program on a copy of it under WebKitWebDriver, and the
// scripts that time an action to its painted frame.
import { spawn, spawnSync } from "node:child_process";
import { closeSync, copyFileSync, existsSync, fsyncSync, mkdirSync, openSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { alive, startDriver, stop, stopDriver } from "../../tests/e2e/webdriver_client.mjs";

const stamper = join(dirname(fileURLToPath(import.meta.url)), "launch-stamp.sh");
const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

// Runs `commands` ({ cmd, args } each) against the database `db`; throws
// unless every one answered.
export async function invokeAll(invoke, db, home, commands) {
  const child = spawn(invoke, [], {
    env: { ...process.env, HOME: home, QUENVALE_DB: db },
    stdio: ["pipe", "pipe", "pipe"],
  });
  let answers = 0;
  let errors = 0;
  let pending = "";
  let stderr = "";
  child.stdout.setEncoding("utf8");
  child.stdout.on("data", (text) => {
    pending += text;
    const lines = pending.split("\n");
    pending = lines.pop();
    for (const line of lines) {
      if (line.startsWith('{"answer"')) answers += 1;
      else if (line.startsWith('{"error"')) errors += 1;
    }
  });
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (text) => (stderr = (stderr + text).slice(-2000)));
  const ended = new Promise((done) => child.on("close", (code) => done(code)));
  child.stdin.end(`${commands.map((command) => JSON.stringify(command)).join("\n")}\n`);
  const code = await ended;
  if (code !== 0 || errors > 0 || answers !== commands.length) {
    throw new Error(`${commands.length} commands gave ${answers} answers and ${errors} errors (status ${code}): ${stderr}`);
  }
}

// `count` Inbox captures with the bodies `bodyOf(n)`, oldest first.
export function captures(count, bodyOf) {
  return Array.from({ length: count }, (_, n) => ({ cmd: "capture_item", args: { body: bodyOf(n), source: "cli" } }));
}

// `count` more Inbox captures written straight into the store `db` (made by
// the program already), oldest first, one a second up to about now, with the
// pending journal entry a capture leaves; `bodySql` is the body as an SQL
// expression of the capture's number `x`. The store's own triggers keep its
// search index and counts, so the program opens it as one it wrote itself;
// one capture per command would take a quarter of an hour at 1,000,000.
// Ends with the log folded into the file, as a program that closed leaves it.
export function fillCaptures(db, count, bodySql) {
  const start = Math.floor(Date.now() / 1000) - count - 60;
  const rows = `with recursive n(x) as (select 0 union all select x + 1 from n where x < ${count - 1}),
    v as (select x, printf('item_%032x', x) as id, ${bodySql} as body,
      strftime('%Y-%m-%dT%H:%M:%S', ${start} + x, 'unixepoch') || '.000000000+00:00' as at from n)`;
  const sql = `pragma journal_mode = wal;
begin;
${rows}
insert into items (id, body, body_format, status, kind, queue_id, space_id, sort_key, source, created_at, updated_at)
  select id, body, 'plain', 'inbox', 'plain', 'inbox', 'space_general', at || ':' || id, 'cli', at, at from v;
${rows}
insert into op_log (id, entity_type, entity_id, op_type, payload, created_at, client_op_id, payload_version, sync_status)
  select 'op_' || substr(id, 6), 'item', id, 'item.create',
    json_object('assets', json('[]'), 'body', body, 'bodyFormat', 'plain', 'createdAt', at, 'id', id,
      'kind', 'plain', 'queueId', 'inbox', 'sortKey', at || ':' || id, 'source', 'cli',
      'spaceId', 'space_general', 'spaceName', 'General', 'starredAt', null, 'status', 'inbox', 'updatedAt', at),
    at, 'op_' || substr(id, 6), 6, 'pending' from v;
commit;
pragma wal_checkpoint(truncate);
`;
  const filled = spawnSync("sqlite3", ["-bail", db], { input: sql, encoding: "utf8", maxBuffer: 1 << 20 });
  if (filled.status !== 0) throw new Error(`filling ${db} with ${count} captures failed: ${filled.stderr || filled.error}`);
}

// Launches `binary` cold in `dir` (a fresh HOME, runtime folder and a copy of
// the store `seeded`) through launch-stamp.sh, which notes the launch time and
// the program's pid. Answers the session's calls; `end()` ends the program
// (it hides instead of closing) and the driver.
export async function coldLaunch(dir, seeded, binary, request) {
  for (const sub of ["home", "runtime", "data"]) mkdirSync(join(dir, sub), { recursive: true, mode: 0o700 });
  for (const suffix of ["", "-wal", "-shm"]) {
    if (!existsSync(seeded + suffix)) continue;
    const copy = join(dir, "data", `quenvale.sqlite${suffix}`);
    copyFileSync(seeded + suffix, copy);
    // Written out before the launch: the program's first commit syncs its
    // log, and while a fresh copy of a large store is still being written
    // back that sync waits for it (tens of milliseconds at 50,000 items),
    // which a store the user has had for a while never does.
    const handle = openSync(copy, "r+");
    try {
      fsyncSync(handle);
    } finally {
      closeSync(handle);
    }
  }
  const stampFile = join(dir, "stamp");
  const { root, child: driver } = await startDriver({
    ...process.env,
    HOME: join(dir, "home"),
    XDG_RUNTIME_DIR: join(dir, "runtime"),
    QUENVALE_DB: join(dir, "data", "quenvale.sqlite"),
    NO_AT_BRIDGE: "1",
    QV_BENCH_STAMP: stampFile,
    QV_BENCH_PROGRAM: binary,
  });
  const pid = () => {
    try {
      return Number(readFileSync(stampFile, "utf8").trim().split(/\s+/)[1] ?? 0);
    } catch {
      return 0;
    }
  };
  const end = async () => {
    const running = pid();
    if (running && alive(running)) await stop(running);
    await stopDriver(driver);
  };
  try {
    const session = await request(`${root}/session`, "POST", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: stamper, args: ["--automation"] } } },
    });
    const s = `${root}/session/${session.sessionId}`;
    return {
      s,
      pid,
      end,
      launchedMs: () => Number(readFileSync(stampFile, "utf8").split(/\s+/)[0]) / 1e6,
      script: (body, ...args) => request(`${s}/execute/sync`, "POST", { script: body, args }),
      asyncScript: (body, ...args) => request(`${s}/execute/async`, "POST", { script: body, args }),
      find: async (using, value) => (await request(`${s}/element`, "POST", { using, value }))[ELEMENT],
      click: (element) => request(`${s}/element/${element}/click`, "POST", {}),
    };
  } catch (error) {
    await end();
    throw error;
  }
}

// The page's side of timing an action to the frame that shows its outcome.
// `probe(ready, startEvent)` is left in the page just before a click (or
// typing; run it with the argument `ready` takes): it notes the event's time
// (the click's, or the last input's), when `ready(arg)` first holds (checked
// on every change) and the frame painted after that. `wait`, run as an async
// script, answers { painted, ready }: milliseconds from the event to each.
export const paintMark = {
  probe: (ready, startEvent = "click") => `const ready = ${ready};
  const arg = arguments[0];
  const mark = (window.__qvMark = { startedAt: null, readyAt: null, paintedAt: null });
  const settle = (observer) => {
    if (mark.startedAt === null || mark.readyAt !== null || !ready(arg)) return;
    mark.readyAt = performance.now();
    observer?.disconnect();
    requestAnimationFrame(() => requestAnimationFrame(() => (mark.paintedAt = performance.now())));
  };
  window.addEventListener(${JSON.stringify(startEvent)}, (event) => {
    if (mark.readyAt !== null || (mark.startedAt !== null && event.type === "click")) return;
    const now = performance.now();
    mark.startedAt = event.timeStamp > 0 && event.timeStamp <= now ? event.timeStamp : now;
  }, true);
  new MutationObserver((_, observer) => settle(observer)).observe(document, {
    subtree: true, childList: true, characterData: true, attributes: true,
  });`,
  wait: `const done = arguments[arguments.length - 1];
  const mark = window.__qvMark;
  const check = () =>
    mark.paintedAt !== null
      ? done({ painted: mark.paintedAt - mark.startedAt, ready: mark.readyAt - mark.startedAt })
      : setTimeout(check, 5);
  check();`,
};
