// What the browser tests and the benchmark start: the core (vorla-runner) from a profile with a
// select group of two microsocks members, a local HTTP target, the program's dashboard server
// and headless Chromium driven by playwright-core. Everything listens on 127.0.0.1.
import { spawn, execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

export const SECRET = "dash-test-secret";

const children = new Set();
function cleanup() {
  for (const c of children) {
    try {
      c.kill("SIGKILL");
    } catch {}
  }
}
process.on("exit", cleanup);
for (const sig of ["SIGINT", "SIGTERM"]) process.on(sig, () => process.exit(130));

export function need(file, what) {
  if (!file || !existsSync(file)) throw new Error(`${what} is missing (${file || "not given"})`);
  return file;
}

function which(cmd, pkg) {
  try {
    return execFileSync("sh", ["-c", `command -v ${cmd}`]).toString().trim();
  } catch {
    throw new Error(`${cmd} is missing: install the Debian package ${pkg} (scripts/setup does)`);
  }
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Polls f until it gives a truthy value; fails with what after limit milliseconds.
export async function until(f, what, limit = 30000, every = 100) {
  const end = Date.now() + limit;
  let last;
  for (;;) {
    try {
      last = await f();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
    await new Promise((r) => setTimeout(r, every));
  }
}

function start(cmd, args, opts = {}) {
  const child = spawn(cmd, args, { stdio: ["ignore", "pipe", "pipe"], ...opts });
  children.add(child);
  child.output = "";
  child.stdout.on("data", (d) => (child.output += d));
  child.stderr.on("data", (d) => (child.output += d));
  child.on("exit", () => children.delete(child));
  return child;
}

export function stop(child) {
  if (child && child.exitCode === null) child.kill("SIGTERM");
}

async function waitPort(port, what) {
  await until(
    () =>
      new Promise((resolve) => {
        const s = net.connect(port, "127.0.0.1", () => {
          s.destroy();
          resolve(true);
        });
        s.on("error", () => resolve(false));
      }),
    what,
  );
}

// The HTTP target the proxies reach: "/204" answers 204, "/data?kb=N" sends N KiB at once,
// "/slow" trickles 8 KiB every 100 ms for a minute. Each request's peer address is recorded.
export async function startTarget() {
  const peers = [];
  const server = http.createServer((req, res) => {
    peers.push({ url: req.url, from: req.socket.remoteAddress });
    const u = new URL(req.url, "http://x");
    if (u.pathname === "/204") {
      res.writeHead(204).end();
    } else if (u.pathname === "/data") {
      const kb = Number(u.searchParams.get("kb") ?? "64");
      res.writeHead(200, { "Content-Length": kb * 1024 }).end(Buffer.alloc(kb * 1024, 97));
    } else if (u.pathname === "/slow") {
      const chunk = Buffer.alloc(8192, 98);
      res.writeHead(200, { "Content-Length": chunk.length * 600 });
      let n = 0;
      const t = setInterval(() => {
        if (++n > 600 || res.destroyed) {
          clearInterval(t);
          res.end();
          return;
        }
        res.write(chunk);
      }, 100);
      res.on("close", () => clearInterval(t));
    } else {
      res.writeHead(404).end();
    }
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { port: server.address().port, peers, close: () => server.close() };
}

// microsocks on a free port; bind makes its outgoing connections come from that address.
export async function startSocks(bind) {
  const bin = which("microsocks", "microsocks");
  const port = await freePort();
  const args = ["-i", "127.0.0.1", "-p", String(port)];
  if (bind) args.push("-b", bind);
  const child = start(bin, args);
  await waitPort(port, `microsocks on ${port}`);
  return { port, child };
}

// The controller listens on a port of its own choosing, read back from its log line.
export function profile({ mixed, socksA, socksB, extra = "" }) {
  return `mixed-port: ${mixed}
external-controller: 127.0.0.1:0
secret: ${SECRET}
log-level: info
mode: rule
geox-url: {geoip: 'http://127.0.0.1:9/GeoIP.dat', mmdb: 'http://127.0.0.1:9/Country.mmdb', geosite: 'http://127.0.0.1:9/GeoSite.dat'}
proxies:
  - {name: sock-a, type: socks5, server: 127.0.0.1, port: ${socksA}}
  - {name: sock-b, type: socks5, server: 127.0.0.1, port: ${socksB}}
proxy-providers:
  local:
    type: file
    path: ./providers/local.yaml
    health-check: {enable: true, url: 'http://127.0.0.1:9/', interval: 3600}
rule-providers:
  blocked: {type: file, behavior: domain, path: ./rules/blocked.yaml}
proxy-groups:
  - {name: pick, type: select, proxies: [sock-a, sock-b]}
  - {name: pool, type: select, use: [local]}
rules:
  - RULE-SET,blocked,REJECT
  - MATCH,pick
${extra}`;
}

// The provider files the profile names, under the core's home directory.
function providerFiles(home, socksA) {
  mkdirSync(path.join(home, "providers"), { recursive: true });
  mkdirSync(path.join(home, "rules"), { recursive: true });
  writeFileSync(
    path.join(home, "providers/local.yaml"),
    `proxies:\n  - {name: prov-a, type: socks5, server: 127.0.0.1, port: ${socksA}}\n`,
  );
  writeFileSync(path.join(home, "rules/blocked.yaml"), "payload:\n  - 'blocked.invalid'\n  - '+.ads.invalid'\n");
}

export async function startCore(runner, text) {
  const dir = mkdtempSync(path.join(os.tmpdir(), "vorla-dash-"));
  const file = path.join(dir, "profile.yaml");
  writeFileSync(file, text);
  providerFiles(path.join(dir, "home"), /name: sock-a, type: socks5, server: 127\.0\.0\.1, port: (\d+)/.exec(text)[1]);
  const child = start(runner, ["-d", path.join(dir, "home"), "-f", file]);
  const listening = /RESTful API listening at: 127\.0\.0\.1:(\d+)/;
  await until(
    () => (child.output.includes("[Runner] core running") && listening.test(child.output)) || child.exitCode !== null,
    "the core and its controller to start",
    30000,
  );
  if (child.exitCode !== null) throw new Error(`the core ended: ${child.output}`);
  const controller = Number(listening.exec(child.output)[1]);
  await waitPort(controller, "the controller");
  return {
    child,
    controller,
    dir,
    log: () => child.output,
    close: () => {
      stop(child);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export async function startDashboard(server) {
  const child = start(server, ["127.0.0.1:0"]);
  const m = await until(() => /dashboard listening at 127\.0\.0\.1:(\d+)/.exec(child.output) || child.exitCode !== null, "the dashboard server", 20000);
  if (m === true || child.exitCode !== null) throw new Error(`the dashboard server ended: ${child.output}`);
  return { port: Number(m[1]), child };
}

export async function launch() {
  const exe = ["/usr/bin/chromium", "/usr/bin/chromium-browser"].find((p) => existsSync(p));
  if (!exe) throw new Error("chromium is missing: install the Debian package chromium (scripts/setup does)");
  const args = ["--disable-gpu", "--disable-dev-shm-usage", "--no-first-run", "--disable-extensions"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  return chromium.launch({ executablePath: exe, headless: true, args, timeout: 60000 });
}

// A REST call to the controller, as the tests check what the dashboard did.
export async function rest(controller, method, p, body) {
  const res = await fetch(`http://127.0.0.1:${controller}${p}`, {
    method,
    headers: { Authorization: `Bearer ${SECRET}`, ...(body ? { "Content-Type": "application/json" } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  });
  const text = await res.text();
  return { status: res.status, json: text ? JSON.parse(text) : null };
}

// curl through the core's mixed port; resolves with its exit code and what it reported.
export function curl(mixed, url, extra = []) {
  const bin = which("curl", "curl");
  const child = start(bin, ["-s", "-o", "/dev/null", "-w", "%{size_download}", "-x", `socks5h://127.0.0.1:${mixed}`, ...extra, url]);
  const done = new Promise((resolve) => child.on("exit", (code) => resolve({ code, out: child.output })));
  return { child, done };
}

export function readJSON(file) {
  return JSON.parse(readFileSync(file, "utf8"));
}
