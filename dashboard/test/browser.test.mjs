// The dashboard in a real browser against a running core: headless Chromium (playwright-core)
// loads the dashboard from the program's own server and drives each view while the test checks
// through the controller and the peers that what the page did really happened.
//
//   VORLA_RUNNER=build/vorla-runner VORLA_DASHBOARD_SERVER=build/vorla-dashboard-server \
//     node build/dashboard/test/browser.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import net from "node:net";
import * as h from "./harness.mjs";

const T = { timeout: 120000 };
let target, socksA, socksB, core, dash, browser, page, mixed;
const requested = [];
const consoleText = [];

function url(q = `hostname=127.0.0.1&port=${core.controller}&secret=${h.SECRET}`, view = "") {
  return `http://127.0.0.1:${dash.port}/?${q}${view ? `#/${view}` : ""}`;
}

async function openView(view) {
  await page.click(`nav a[data-view=${view}]`);
  await page.waitForSelector(`section.view.${view}`);
}

before(async () => {
  const runner = h.need(process.env.VORLA_RUNNER, "the core runner (VORLA_RUNNER)");
  const server = h.need(process.env.VORLA_DASHBOARD_SERVER, "the dashboard server (VORLA_DASHBOARD_SERVER)");
  target = await h.startTarget();
  socksA = await h.startSocks();
  socksB = await h.startSocks("127.0.0.2");
  mixed = await h.freePort();
  core = await h.startCore(runner, h.profile({ mixed, socksA: socksA.port, socksB: socksB.port }));
  dash = await h.startDashboard(server);
  browser = await h.launch();
  const context = await browser.newContext({ viewport: { width: 850, height: 580 } });
  page = await context.newPage();
  page.setDefaultTimeout(30000);
  page.on("request", (r) => requested.push(r.url()));
  page.on("console", (m) => consoleText.push(m.text()));
  page.on("dialog", (d) => void d.accept());
});

after(async () => {
  await browser?.close();
  h.stop(dash?.child);
  core?.close();
  h.stop(socksA?.child);
  h.stop(socksB?.child);
  target?.close();
});

test("the program serves the dashboard's files by path with their content types", T, async () => {
  const index = await fetch(`http://127.0.0.1:${dash.port}/`);
  assert.equal(index.status, 200);
  assert.match(index.headers.get("content-type"), /^text\/html/);
  const html = await index.text();
  const script = /src="\.\/(assets\/[^"]+\.js)"/.exec(html);
  assert.ok(script, html);
  const js = await fetch(`http://127.0.0.1:${dash.port}/${script[1]}`);
  assert.equal(js.status, 200);
  assert.match(js.headers.get("content-type"), /^text\/javascript/);
  assert.equal((await fetch(`http://127.0.0.1:${dash.port}/no-such-file.js`)).status, 404);
});

test("an unreachable controller and a wrong secret are told apart on the page", T, async () => {
  const closed = await h.freePort();
  await page.goto(url(`hostname=127.0.0.1&port=${closed}&secret=whatever`));
  await page.getByText("The controller cannot be reached").waitFor();
  await page.goto(url(`hostname=127.0.0.1&port=${core.controller}&secret=not-the-secret`));
  await page.getByText("The controller refused the secret").waitFor();
  // The form takes the right secret and the views open.
  await page.fill("input[name=secret]", h.SECRET);
  await page.click("button[type=submit]");
  await page.waitForSelector("section.view.overview");
  // "Change" asks again, offering the address in use.
  await page.getByRole("button", { name: "Change" }).click();
  assert.equal(await page.inputValue("input[name=port]"), String(core.controller));
  await page.fill("input[name=secret]", h.SECRET);
  await page.click("button[type=submit]");
  await page.waitForSelector("section.view.overview");
});

test("the overview shows the version, the mode and live traffic", T, async () => {
  await page.goto(url());
  await page.waitForSelector("section.view.overview");
  const version = (await h.rest(core.controller, "GET", "/version")).json.version;
  await page.waitForFunction((v) => document.querySelector("[data-testid=version]")?.textContent === v, version);
  assert.equal(await page.textContent("[data-testid=mode]"), "rule");
  // The query's secret left the address bar and is not kept on this computer.
  assert.ok(!page.url().includes(h.SECRET));
  assert.ok(!JSON.stringify(await page.evaluate(() => ({ ...localStorage }))).includes(h.SECRET));
  const dl = h.curl(mixed, `http://127.0.0.1:${target.port}/slow`);
  await h.until(async () => (await page.textContent("[data-testid=rate-down]")) !== "0 B/s", "a download rate");
  await h.until(async () => (await page.textContent("[data-testid=conn-count]")) !== "0", "an open connection");
  await h.until(async () => /[KM]B$/.test(await page.textContent("[data-testid=total-down]")), "a download total");
  dl.child.kill();
  await dl.done;
});

test("selecting a member moves the traffic to it, and delay tests show their results", T, async () => {
  await page.evaluate((p) => localStorage.setItem("vorla.prefs", JSON.stringify({ testURL: `http://127.0.0.1:${p}/204`, testTimeout: 5000 })), target.port);
  await openView("proxies");
  const group = page.locator("[data-group=pick]");
  await group.locator("[data-testid=now]", { hasText: "sock-a" }).waitFor();
  let r = await h.curl(mixed, `http://127.0.0.1:${target.port}/data?kb=4&before`).done;
  assert.equal(r.code, 0, r.out);
  assert.equal(target.peers.find((p) => p.url.includes("before")).from, "127.0.0.1");

  await group.locator("[data-member=sock-b]").click();
  await group.locator("[data-testid=now]", { hasText: "sock-b" }).waitFor();
  assert.equal((await h.rest(core.controller, "GET", "/proxies/pick")).json.now, "sock-b");
  r = await h.curl(mixed, `http://127.0.0.1:${target.port}/data?kb=4&after`).done;
  assert.equal(r.code, 0, r.out);
  // sock-b's microsocks dials from 127.0.0.2: the download went through it.
  assert.equal(target.peers.find((p) => p.url.includes("after")).from, "127.0.0.2");

  await group.getByRole("button", { name: "Test group" }).click();
  for (const m of ["sock-a", "sock-b"]) {
    await group.locator(`[data-member=${m}] button.test`, { hasText: / ms$/ }).waitFor();
  }
  // A member that comes from a provider is tested through its group.
  const pool = page.locator("[data-group=pool]");
  await pool.locator("[data-member=prov-a]", { hasText: "Socks5" }).waitFor();
  await pool.getByRole("button", { name: "Test group" }).click();
  await pool.locator("[data-member=prov-a] button.test", { hasText: / ms$/ }).waitFor();
});

test("a connection is closed from the table while its download runs", T, async () => {
  await openView("connections");
  const dl = h.curl(mixed, `http://127.0.0.1:${target.port}/slow`);
  const started = Date.now();
  const row = page.locator(".conn-rows .conn-row", { hasText: `127.0.0.1:${target.port}` }).first();
  await row.waitFor();
  await row.locator(".chain", { hasText: "sock-b" }).waitFor();
  // The filter narrows the table to the download.
  await page.fill("input.filter", `${target.port}`);
  await page.waitForFunction(() => document.querySelector("[data-testid=conn-shown]")?.textContent === "1");
  await row.locator("button.close").click();
  const r = await dl.done;
  assert.notEqual(r.code, 0, "the download ran to its end");
  assert.ok(Date.now() - started < 50000, "the download ended only at its own end");
  await h.until(async () => (await h.rest(core.controller, "GET", "/connections")).json.connections?.length === 0, "no open connections");
  await page.fill("input.filter", "");
});

test("close all ends every running download", T, async () => {
  const a = h.curl(mixed, `http://127.0.0.1:${target.port}/slow`);
  const b = h.curl(mixed, `http://127.0.0.1:${target.port}/slow`);
  await h.until(async () => Number(await page.textContent("[data-testid=conn-shown]")) >= 2, "two rows");
  await page.getByRole("button", { name: "Close all" }).click();
  const [ra, rb] = await Promise.all([a.done, b.done]);
  assert.notEqual(ra.code, 0);
  assert.notEqual(rb.code, 0);
});

test("log lines arrive live, and pause holds them back", T, async () => {
  await openView("logs");
  let n = 0;
  const line = () => page.locator(".log-line", { hasText: `127.0.0.1:${target.port}` }).filter({ hasText: "match" });
  // The stream opens with the view; connections made from then on are logged.
  await h.until(
    async () => {
      await h.curl(mixed, `http://127.0.0.1:${target.port}/204?n=${++n}`).done;
      return (await line().count()) > 0;
    },
    "a connection's log line",
    30000,
    500,
  );
  assert.match(await line().first().textContent(), /using pick\[sock-b\]|sock-b/);
  await page.getByRole("button", { name: "Pause" }).click();
  const shown = await page.locator(".log-line").count();
  await h.until(
    async () => {
      await h.curl(mixed, `http://127.0.0.1:${target.port}/204`).done;
      return (await page.getByRole("button", { name: /Resume \(\d+ new\)/ }).count()) > 0;
    },
    "held lines",
    30000,
    500,
  );
  assert.equal(await page.locator(".log-line").count(), shown);
  await page.getByRole("button", { name: /Resume/ }).click();
  await h.until(async () => (await page.locator(".log-line").count()) > shown, "the held lines shown");
});

test("the rules view lists the rules and updates and checks the providers", T, async () => {
  await openView("rules");
  await page.locator("table.list tr", { hasText: "blocked.invalid" }).or(page.locator("table.list tr", { hasText: "RuleSet" })).first().waitFor();
  const rules = (await h.rest(core.controller, "GET", "/rules")).json.rules;
  assert.equal(await page.locator("table.list tbody tr").count(), rules.length);
  const rp = page.locator("[data-provider=blocked]");
  await rp.getByText("2 rules").waitFor();
  const pp = page.locator("[data-provider=local]");
  await pp.getByText("1 proxy ·").waitFor();
  await pp.getByRole("button", { name: "Update" }).click();
  await page.getByText("local updated.").waitFor();
  await pp.getByRole("button", { name: "Health check" }).click();
  await page.getByText("Health check of local done.").waitFor();
  await rp.getByRole("button", { name: "Update" }).click();
  await page.getByText("blocked updated.").waitFor();
  // The filter narrows the rule list.
  await page.fill("input.filter", "pick");
  await h.until(async () => (await page.locator("table.list tbody tr").count()) === 1, "one rule left");
});

test("the settings change the mode and the log level through the controller", T, async () => {
  await openView("settings");
  await page.click("[data-mode=global]");
  await h.until(async () => (await h.rest(core.controller, "GET", "/configs")).json.mode === "global", "mode global");
  await page.locator("[data-mode=global][aria-checked=true]").waitFor();
  await page.selectOption("select[name=log-level]", "warning");
  await h.until(async () => (await h.rest(core.controller, "GET", "/configs")).json["log-level"] === "warning", "log level warning");
  await page.getByText("Log level set to warning.").waitFor();
  // A port the core cannot take is reported; a free one is applied and listens.
  const taken = await new Promise((r) => {
    const s = net.createServer().listen(0, "127.0.0.1", () => r(s));
  });
  taken.unref();
  try {
    await page.fill("input[name=port]", String(taken.address().port));
    await page.getByRole("button", { name: "Apply ports" }).click();
    // The controller answers with the listen error, or the port read back tells.
    await page.locator(".banner.error", { hasText: /address already in use|did not take the change/ }).waitFor();
  } finally {
    taken.close();
  }
  const free = await h.freePort();
  await page.fill("input[name=port]", String(free));
  await page.getByRole("button", { name: "Apply ports" }).click();
  await page.getByText("Ports applied.").waitFor();
  assert.equal((await h.rest(core.controller, "GET", "/configs")).json.port, free);
  await page.click("[data-mode=rule]");
  await h.until(async () => (await h.rest(core.controller, "GET", "/configs")).json.mode === "rule", "mode rule");
  await openView("overview");
  await page.waitForFunction(() => document.querySelector("[data-testid=mode]")?.textContent === "rule");
});

test("the secret never went into a requested URL nor into the console", T, async () => {
  const withSecret = requested.filter((u) => u.includes(h.SECRET) && !u.startsWith(`http://127.0.0.1:${dash.port}/?`));
  assert.deepEqual(withSecret, []);
  assert.ok(requested.some((u) => u.includes(`:${core.controller}/`)), "no request reached the controller");
  assert.deepEqual(consoleText.filter((t) => t.includes(h.SECRET)), []);
});
