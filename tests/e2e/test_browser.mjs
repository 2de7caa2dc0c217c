// The "system browser" of an end-to-end run: made the desktop's default
// handler for http and https in the run's private XDG folders, so the
// program's real opener starts it. It writes down each address it is asked to
// open, one a line, in $QV_E2E_BROWSER_LOG; the run then loads the page and
// fills it in as the user would.
import { appendFileSync } from "node:fs";

const log = process.env.QV_E2E_BROWSER_LOG;
if (!log) {
  console.error("test_browser.mjs: QV_E2E_BROWSER_LOG is not set");
  process.exit(2);
}
for (const url of process.argv.slice(2)) appendFileSync(log, `${url}\n`);
