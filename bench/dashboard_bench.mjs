#!/usr/bin/env node
// The dashboard's figures in headless Chromium against a running core: the size of the whole
// transfer (HTML, JS, CSS) gzipped, the time from navigation to the first view with live values,
// and the script time of one update of the connections view with 5,000 open connections. Also
// writes a screenshot of each view (light and dark) to look at; nothing is compared.
//
//   cmake --build build --target vorla-runner vorla-dashboard-server
//   node bench/dashboard_bench.mjs [--build build] [--out build/dashboard-bench] [--connections 5000]
import { mkdirSync, readdirSync, readFileSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { gzipSync } from "node:zlib";

const arg = (name, def) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : def;
};
const build = path.resolve(arg("build", "build"));
const out = path.resolve(arg("out", path.join(build, "dashboard-bench")));
const connections = Number(arg("connections", "5000"));
const h = await import(pathToFileURL(path.join(build, "dashboard/test/harness.mjs")).href);
mkdirSync(out, { recursive: true });

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- what the page transfers ----
function transfer() {
  const dist = path.join(build, "dashboard/dist");
  const files = [];
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (/\.(html|js|css)$/.test(e.name)) files.push(p);
    }
  };
  walk(dist);
  let raw = 0;
  let gz = 0;
  for (const f of files) {
    const b = readFileSync(f);
    raw += b.length;
    gz += gzipSync(b, { level: 9 }).length;
  }
  return { files: files.length, raw, gz };
}

// ---- peers ----
const target = await h.startTarget();
const socksA = await h.startSocks();
const socksB = await h.startSocks("127.0.0.2");
// A sink that holds connections open and echoes what it gets.
const sink = net.createServer((s) => {
  s.on("data", (d) => s.write(d));
  s.on("error", () => {});
});
await new Promise((r) => sink.listen(0, "127.0.0.1", r));
const sinkPort = sink.address().port;
const mixed = await h.freePort();
const core = await h.startCore(
  path.join(build, "vorla-runner"),
  h
    .profile({ mixed, socksA: socksA.port, socksB: socksB.port })
    .replace("rules:\n", `rules:\n  - DST-PORT,${sinkPort},DIRECT\n`),
);
const dash = await h.startDashboard(path.join(build, "vorla-dashboard-server"));
const browser = await h.launch();
const page0 = `http://127.0.0.1:${dash.port}/?hostname=127.0.0.1&port=${core.controller}&secret=${h.SECRET}`;

// ---- first view ----
const firstView = [];
const firstPaint = [];
for (let i = 0; i < 7; i++) {
  const ctx = await browser.newContext({ viewport: { width: 850, height: 580 } });
  const page = await ctx.newPage();
  // Marks the moment the overview shows the controller's own values.
  await page.addInitScript(() => {
    new MutationObserver((_, obs) => {
      const v = document.querySelector("[data-testid=version]");
      if (v && v.textContent !== "–" && !window.__live) {
        window.__live = performance.now();
        obs.disconnect();
      }
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  await page.goto(page0);
  await page.waitForFunction(() => window.__live);
  firstView.push(await page.evaluate(() => window.__live));
  firstPaint.push(await page.evaluate(() => performance.getEntriesByName("first-contentful-paint")[0]?.startTime ?? NaN));
  await ctx.close();
}

// ---- screenshots, with a little traffic to show ----
{
  const ctx = await browser.newContext({ viewport: { width: 850, height: 580 } });
  const page = await ctx.newPage();
  await page.goto(page0.replace(`secret=${h.SECRET}`, "secret=wrong"));
  await page.getByText("refused the secret").waitFor();
  await page.screenshot({ path: path.join(out, "login.png") });
  await ctx.close();
}
const slow = [h.curl(mixed, `http://127.0.0.1:${target.port}/slow`), h.curl(mixed, `http://127.0.0.1:${target.port}/slow`)];
for (const scheme of ["light", "dark"]) {
  const ctx = await browser.newContext({ viewport: { width: 850, height: 580 }, colorScheme: scheme });
  const page = await ctx.newPage();
  await page.goto(page0);
  await page.waitForSelector("section.view.overview");
  await sleep(4000);
  for (const view of ["overview", "proxies", "connections", "rules", "logs", "settings"]) {
    await page.click(`nav a[data-view=${view}]`);
    await page.waitForSelector(`section.view.${view}`);
    if (view === "logs") void h.curl(mixed, `http://127.0.0.1:${target.port}/204`).done;
    await sleep(view === "connections" || view === "logs" ? 2500 : 800);
    await page.screenshot({ path: path.join(out, `${view}-${scheme}.png`) });
  }
  if (scheme === "light") {
    await page.setViewportSize({ width: 1600, height: 900 });
    await page.click("nav a[data-view=overview]");
    await sleep(1500);
    await page.screenshot({ path: path.join(out, "overview-wide.png") });
    await page.click("nav a[data-view=connections]");
    await sleep(2500);
    await page.screenshot({ path: path.join(out, "connections-wide.png") });
  }
  await ctx.close();
}
for (const s of slow) s.child.kill();

// ---- 5,000 open connections ----
function socksOpen() {
  return new Promise((resolve, reject) => {
    const s = net.connect(mixed, "127.0.0.1");
    let stage = 0;
    s.on("error", reject);
    s.on("connect", () => s.write(Buffer.from([5, 1, 0])));
    s.on("data", (d) => {
      if (stage === 0) {
        stage = 1;
        s.write(Buffer.from([5, 1, 0, 1, 127, 0, 0, 1, sinkPort >> 8, sinkPort & 255]));
      } else if (stage === 1) {
        stage = 2;
        s.removeAllListeners("data");
        s.on("data", () => {});
        resolve(s);
      }
    });
  });
}
const socks = [];
for (let i = 0; i < connections; i += 100) {
  socks.push(...(await Promise.all(Array.from({ length: Math.min(100, connections - i) }, socksOpen))));
}
await h.until(async () => (await h.rest(core.controller, "GET", "/connections")).json.connections.length >= connections, `${connections} open connections`, 60000, 500);
// Some of them move a little each second, so that rates and sorting change.
const trickle = setInterval(() => {
  for (let i = 0; i < socks.length; i += 10) socks[i].write("x".repeat(100));
}, 1000);

const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
const page = await ctx.newPage();
let updates = 0;
page.on("response", (r) => {
  if (new URL(r.url()).pathname === "/connections" && r.request().method() === "GET") updates++;
});
await page.goto(page0 + "#/connections");
await page.waitForFunction((n) => Number(document.querySelector("[data-testid=conn-shown]")?.textContent) >= n, connections, { timeout: 60000 });
await sleep(2000);
const cdp = await ctx.newCDPSession(page);
await cdp.send("Performance.enable");
const metric = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
const m0 = await metric();
const u0 = updates;
await sleep(15000);
const m1 = await metric();
const n = updates - u0;
await page.screenshot({ path: path.join(out, `connections-${connections}.png`) });
// The browser's own decoding of the controller's snapshot, which the script time leaves out.
const parse = await page.evaluate(
  async ([port, secret]) => {
    const runs = [];
    let bytes = 0;
    for (let i = 0; i < 5; i++) {
      const res = await fetch(`http://127.0.0.1:${port}/connections`, { headers: { Authorization: `Bearer ${secret}` } });
      const text = await res.text();
      bytes = text.length;
      const t = performance.now();
      JSON.parse(text);
      runs.push(performance.now() - t);
    }
    runs.sort((a, b) => a - b);
    return { bytes, ms: runs[2] };
  },
  [core.controller, h.SECRET],
);
clearInterval(trickle);
for (const s of socks) s.destroy();
await ctx.close();

const t = transfer();
const report = {
  machine: { cpus: os.cpus().length, load: os.loadavg().map((x) => x.toFixed(1)).join(" ") },
  transfer: { files: t.files, rawKB: +(t.raw / 1024).toFixed(1), gzipKB: +(t.gz / 1024).toFixed(1), targetKB: 150 },
  firstView: { medianMs: +median(firstView).toFixed(0), runs: firstView.map((x) => +x.toFixed(0)), firstContentfulPaintMs: +median(firstPaint).toFixed(0), targetMs: 500 },
  connections: {
    open: connections,
    updates: n,
    scriptMsPerUpdate: +(((m1.ScriptDuration - m0.ScriptDuration) * 1000) / n).toFixed(2),
    mainThreadTaskMsPerUpdate: +(((m1.TaskDuration - m0.TaskDuration) * 1000) / n).toFixed(2),
    snapshotKB: +(parse.bytes / 1024).toFixed(0),
    snapshotJSONParseMs: +parse.ms.toFixed(2),
    targetScriptMs: 16,
  },
  screenshots: out,
};
console.log(JSON.stringify(report, null, 2));

await browser.close();
h.stop(dash.child);
core.close();
h.stop(socksA.child);
h.stop(socksB.child);
sink.close();
target.close();
process.exit(0);
