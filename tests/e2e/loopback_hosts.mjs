// Loopback stand-ins for the hosted services the desktop runs talk to, and a
// release signed with a minisign key made for the run.
import { execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const servers = [];

// A server on 127.0.0.1 whose reply `answer(request, body)` gives as
// { status, type, text }, sent `delayMs` after the request; it keeps every
// request it was sent.
export async function loopbackServer(answer, { delayMs = 0 } = {}) {
  const received = [];
  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (chunk) => chunks.push(chunk));
    req.on("end", () => {
      const body = Buffer.concat(chunks).toString("utf8");
      received.push({ method: req.method, path: req.url, headers: req.headers, body });
      const { status = 200, type = "application/json", text = "" } = answer(req, body);
      setTimeout(() => {
        res.writeHead(status, { "content-type": type, "content-length": Buffer.byteLength(text) });
        res.end(text);
      }, delayMs);
    });
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  servers.push(server);
  return { origin: `http://127.0.0.1:${server.address().port}`, received };
}

export async function closeServers() {
  for (const server of servers.splice(0)) server.close();
}

// minisign with its input closed, so it never waits for a password.
const minisign = (...args) => execFileSync("minisign", args, { stdio: ["ignore", "ignore", "pipe"] });

// A throwaway key pair in `folder` (named `name`), the package text
// `package` signed with it for 0.4.0, and the manifests the update host at
// `origin` can serve: `newer` names 0.4.0 at `${origin}/packages/0.4.0.deb`,
// `same` the running 0.3.0. `pubkey` is the key's setting (Base64 of the file).
export function signedRelease(folder, origin, { name = "update", pkg = "not really a package" } = {}) {
  const pub = join(folder, `${name}.pub`);
  const key = join(folder, `${name}.key`);
  minisign("-G", "-W", "-p", pub, "-s", key);
  const file = join(folder, `${name}-0.4.0.deb`);
  writeFileSync(file, pkg);
  minisign("-S", "-s", key, "-m", file, "-x", `${file}.minisig`, "-t", "version:0.4.0");
  const signature = readFileSync(`${file}.minisig`, "utf8");
  const manifest = (version) => JSON.stringify({
    version,
    notes: `Harbour charts for ${version}`,
    pub_date: "2026-12-01T09:00:00Z",
    platforms: { "linux-x86_64": { url: `${origin}/packages/${version}.deb`, signature } },
  });
  return { pubkey: readFileSync(pub).toString("base64"), pkg, newer: manifest("0.4.0"), same: manifest("0.3.0") };
}
