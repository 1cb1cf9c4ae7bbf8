// Browser tests of the web console: the real server binary on a throwaway folder and SQLite file,
// the stand-in licensing service, and Debian's Chromium driven headless through playwright-core.
//
// Environment: QUORVEL_BINARY (the server), FAKE_SERVICE_BINARY (the stand-in licensing service),
// CHROMIUM (default /usr/bin/chromium). Run through CTest: `ctest -R console_browser`.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { createHmac, randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, rmSync, writeFileSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const require = createRequire(import.meta.url);
const axeSource = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

const serverBinary = process.env.QUORVEL_BINARY ?? "";
const serviceBinary = process.env.FAKE_SERVICE_BINARY ?? "";
const chromiumPath = process.env.CHROMIUM || "/usr/bin/chromium";

const apiKey = "browser-test-api-key";
const sharedKey = "browser-test-shared-key";
const licence = { product: "cad", key: "CAD-1111-2222", id: 4711, seats: 3 };
const adminPassword = "Admin-pass-1";
const clientAccount = { username: "workstation", password: "Client-pass-1" };
const waitMs = 20000; // how long to wait for something to appear before failing

// ---- processes

// Everything started here goes away however the run ends.
const children = new Set();
function killAll() {
  for (const child of children) {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
  }
}
process.on("exit", killAll);
for (const signal of ["SIGINT", "SIGTERM"]) {
  process.on(signal, () => {
    killAll();
    process.exit(1);
  });
}

function startChild(command, args, options) {
  const child = spawn(command, args, options);
  children.add(child);
  let output = "";
  for (const stream of [child.stdout, child.stderr]) {
    stream?.setEncoding("utf8");
    stream?.on("data", (text) => {
      output += text;
    });
  }
  child.output = () => output;
  child.on("exit", () => children.delete(child));
  return child;
}

// Sends SIGTERM (SIGKILL after 10 s) and gives how the process ended.
async function stopChild(child) {
  if (child.exitCode === null && child.signalCode === null) {
    const exited = new Promise((resolve) => child.once("exit", resolve));
    child.kill("SIGTERM");
    const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
    await exited;
    clearTimeout(timer);
  }
  return { code: child.exitCode, signal: child.signalCode };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function startService() {
  const child = startChild(
    serviceBinary,
    [
      "--api-key", apiKey,
      "--shared-key", sharedKey,
      "--license", `${licence.product}:${licence.key}:${licence.id}:${licence.seats}`,
    ],
    { stdio: ["pipe", "pipe", "pipe"] },
  );
  const baseUrl = await new Promise((resolve, reject) => {
    let seen = "";
    child.stdout.on("data", (text) => {
      seen += text;
      const line = seen.split("\n");
      if (line.length > 1) resolve(line[0].trim());
    });
    child.once("exit", (code) =>
      reject(new Error(`the stand-in licensing service ended (${code}): ${child.output()}`)),
    );
    child.once("error", reject);
  });
  assert.match(baseUrl, /^http:\/\/127\.0\.0\.1:\d+$/);
  return { child, baseUrl };
}

// The server on a throwaway folder under `basePath` ("/" or "/a/b/"), over HTTPS with a
// certificate made for the run when `https` is set; resolves once it answers.
async function startServer(serviceUrl, basePath, https = false) {
  const dir = mkdtempSync(join(tmpdir(), "quorvel-browser-"));
  const port = await freePort();
  const signingKey = randomBytes(32).toString("hex");
  const tls = [];
  if (https) {
    execFileSync(
      "openssl",
      ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
        "-keyout", join(dir, "tls.key"), "-out", join(dir, "tls.crt")],
      { stdio: "ignore" },
    );
    tls.push("  TLSCertFile: tls.crt", "  TLSKeyFile: tls.key");
    // The test's own calls (to this server and the local Prometheus only) take the certificate
    // made above without an authority.
    process.env.NODE_TLS_REJECT_UNAUTHORIZED = "0";
  }
  writeFileSync(
    join(dir, "config.yaml"),
    [
      "database:",
      "  Type: sqlite",
      "  Path: data/quorvel.db",
      "server:",
      `  Port: "${port}"`,
      `  BasePath: "${basePath}"`,
      "  LogDestination: logs/quorvel.log",
      `  JWTSigningKey: "${signingKey}"`,
      ...tls,
      "cloud:",
      `  BaseURL: "${serviceUrl}"`,
      `  APIKey: "${apiKey}"`,
      `  SharedKey: "${sharedKey}"`,
      "  DisableSync: true",
      "",
    ].join("\n"),
  );
  const child = startChild(serverBinary, ["config.yaml"], {
    cwd: dir,
    stdio: ["ignore", "pipe", "pipe"],
  });
  const origin = https ? `https://localhost:${port}` : `http://127.0.0.1:${port}`;
  const base = origin + basePath;
  const deadline = Date.now() + 60000;
  for (;;) {
    if (child.exitCode !== null || child.signalCode !== null) {
      throw new Error(`the server ended at start-up:\n${child.output()}`);
    }
    try {
      const answer = await fetch(`${base}api/v5/ping`);
      if (answer.status === 200) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) {
      throw new Error(`the server did not answer ${base}api/v5/ping:\n${child.output()}`);
    }
    await sleep(100);
  }
  return {
    child,
    origin,
    base,
    signingKey,
    async stop() {
      const end = await stopChild(child);
      rmSync(dir, { recursive: true, force: true });
      return end;
    },
  };
}

// ---- helpers

// A call to the API as it answers: its status, its body as text and, where it is JSON, parsed.
async function rawApi(server, method, path, token, body) {
  const headers = { Accept: "application/json" };
  if (token) headers.Authorization = `Bearer ${token}`;
  if (body !== undefined) headers["Content-Type"] = "application/json";
  const answer = await fetch(server.base + path, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await answer.text();
  let data = text;
  try {
    data = JSON.parse(text);
  } catch {
    // kept as text
  }
  return { status: answer.status, ok: answer.ok, text, data };
}

// A call that must succeed; gives the parsed answer.
async function callApi(server, method, path, token, body) {
  const answer = await rawApi(server, method, path, token, body);
  assert.ok(answer.ok, `${method} ${path} answered ${answer.status}: ${answer.text}`);
  return answer.data;
}

async function apiLogin(server, username, password) {
  const answer = await callApi(server, "POST", "api/v5/auth/login", null, { username, password });
  assert.equal(typeof answer.token, "string", JSON.stringify(answer));
  return answer.token;
}

function base64url(data) {
  return Buffer.from(data).toString("base64url");
}

// A token signed with the server's own key whose `exp` lies an hour in the past.
function expiredToken(signingKey) {
  const now = Math.floor(Date.now() / 1000);
  const head = base64url(JSON.stringify({ alg: "HS256", typ: "JWT" }));
  const claims = base64url(
    JSON.stringify({ id: 1, username: "admin", role: "admin", exp: now - 3600, iat: now - 7200 }),
  );
  const signature = createHmac("sha256", signingKey).update(`${head}.${claims}`).digest("base64url");
  return `${head}.${claims}.${signature}`;
}

// Runs axe-core on the page and fails on any serious or critical finding, naming each.
async function checkAccessibility(page, name) {
  await page.addScriptTag({ content: axeSource });
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ["violations"] });
    return result.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      help: v.help,
      nodes: v.nodes.map((n) => `${n.target.join(" ")}: ${n.failureSummary}`),
    }));
  });
  const severe = violations.filter((v) => v.impact === "serious" || v.impact === "critical");
  const report = severe
    .map((v) => `  [${v.impact}] ${v.id}: ${v.help}\n${v.nodes.map((n) => `    - ${n}`).join("\n")}`)
    .join("\n");
  assert.equal(severe.length, 0, `accessibility findings on the ${name} page:\n${report}`);
}

// The page is as wide as a laptop's (1366x768) and a tablet's (768x1024) window, no wider; the
// window is left at the laptop's size.
async function expectFitsLaptopAndTablet(page) {
  for (const [width, height] of [
    [768, 1024],
    [1366, 768],
  ]) {
    await page.setViewportSize({ width, height });
    const sizes = await page.evaluate(() => ({
      scroll: document.documentElement.scrollWidth,
      client: document.documentElement.clientWidth,
    }));
    assert.ok(
      sizes.scroll <= sizes.client,
      `at ${width}x${height} the document is ${sizes.scroll} px wide in a ${sizes.client} px window`,
    );
  }
}

async function expectPath(page, server, path) {
  const wanted = new URL(server.base + path).pathname;
  await page.waitForURL((url) => url.pathname === wanted, { timeout: waitMs });
}

// Waits until `probe` (run in the page) gives true; fails with `what` otherwise.
async function waitInPage(page, what, probe, arg) {
  try {
    await page.waitForFunction(probe, arg, { timeout: waitMs });
  } catch (error) {
    throw new Error(`${what}: ${error.message}`);
  }
}

// Runs `probe` (in the test) until it gives `{ found }` with `found` set, and gives `found`; fails
// with `what` and the last `seen` when that did not come within the waiting time.
async function eventually(what, probe) {
  const deadline = Date.now() + waitMs;
  let last;
  for (;;) {
    last = await probe();
    if (last.found !== undefined && last.found !== null) return last.found;
    if (Date.now() > deadline) throw new Error(`${what}; last seen: ${JSON.stringify(last.seen)}`);
    await sleep(200);
  }
}

// The text of each row of a table, found by its caption, keyed by the first cell.
async function tableRows(page, caption) {
  return page.evaluate((wanted) => {
    const table = [...document.querySelectorAll("table")].find(
      (t) => t.caption?.textContent === wanted,
    );
    if (!table) return null;
    const headers = [...table.tHead.rows[0].cells].map((c) => c.textContent.trim());
    return [...table.tBodies[0].rows]
      .filter((row) => row.cells.length > 1)
      .map((row) =>
        Object.fromEntries([...row.cells].map((cell, i) => [headers[i], cell.textContent.trim()])),
      );
  }, caption);
}

// ---- the scenario, under two base paths

let service;
let browser;

// What the run needs, checked before anything starts: a missing piece fails the run, never skips it.
const missing = [
  [serverBinary, "QUORVEL_BINARY must name the built server; run the test through CTest"],
  [serviceBinary, "FAKE_SERVICE_BINARY must name the built stand-in licensing service"],
  [
    chromiumPath,
    "Chromium is needed: install it (scripts/setup-deps.sh installs Debian's chromium) or set CHROMIUM",
  ],
]
  .filter(([path]) => !path || !existsSync(path))
  .map(([path, text]) => `${text} (looked for "${path}")`);
if (missing.length > 0) throw new Error(missing.join("\n"));

before(async () => {
  service = await startService();
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true });
});

after(async () => {
  await browser?.close();
  if (service) await stopChild(service.child);
});

// The second run is over HTTPS.
for (const [basePath, https] of [["/", false], ["/lic/srv/", true]]) {
  describe(`the console under base path ${basePath}${https ? " over HTTPS" : ""}`, () => {
    let server;
    let context;
    let page;
    const pageErrors = [];
    const requests = [];

    before(async () => {
      server = await startServer(service.baseUrl, basePath, https);
      context = await browser.newContext({
        viewport: { width: 1366, height: 768 },
        ignoreHTTPSErrors: https,
      });
      page = await context.newPage();
      page.on("pageerror", (error) => pageErrors.push(error.message));
      page.on("dialog", (dialog) => dialog.accept());
      page.on("response", (response) =>
        requests.push({ url: response.url(), status: response.status() }),
      );
    });

    after(async () => {
      await context?.close();
      await server?.stop();
    });

    test("a first start leads to /initialize, which sets the administrator's password", async () => {
      await page.goto(server.base);
      await expectPath(page, server, "initialize");
      await page.getByRole("heading", { name: "First start" }).waitFor();
      await checkAccessibility(page, "first start");

      await page.getByLabel("Password", { exact: true }).fill(adminPassword);
      await page.getByLabel("Password again").fill("something else");
      await page.getByRole("button", { name: "Set the password" }).click();
      await page.getByRole("alert").filter({ hasText: "The two passwords differ." }).waitFor();

      await page.getByLabel("Password again").fill(adminPassword);
      await page.getByRole("button", { name: "Set the password" }).click();
      await expectPath(page, server, "licenses");
      await page.getByRole("heading", { name: "Licences" }).waitFor();
    });

    test("logging out leads to /login, and a wrong password is reported in words", async () => {
      // The shell asks /auth/me, which renews the token; hold its answer until after the
      // logout, as a slow server would: the late renewal must not log the user in again.
      let release;
      const held = new Promise((resolve) => (release = resolve));
      let asked;
      const meAsked = new Promise((resolve) => (asked = resolve));
      let heldRequest = null;
      const isMe = (url) => new URL(url).pathname.endsWith("/api/v5/auth/me");
      await page.route(isMe, async (route) => {
        if (heldRequest) return route.continue();
        heldRequest = route.request();
        asked();
        await held;
        await route.continue();
      });
      await page.reload();
      await meAsked;
      await page.getByRole("button", { name: "Log out" }).click();
      await expectPath(page, server, "login");
      assert.equal(await page.evaluate(() => localStorage.getItem("token")), null);
      release();
      const lateAnswer = await heldRequest.response();
      assert.ok(lateAnswer, "the held /auth/me was not answered");
      assert.ok((await lateAnswer.allHeaders())["x-auth-token"], "/auth/me renews the token");
      await page.unroute(isMe);
      await page.waitForTimeout(300);
      assert.equal(
        await page.evaluate(() => localStorage.getItem("token")),
        null,
        "a renewal answered after the logout brought the session back",
      );
      await page.getByRole("button", { name: "Log in" }).waitFor();
      await checkAccessibility(page, "login");

      await page.getByLabel("User name").fill("admin");
      await page.getByLabel("Password").fill("not the password");
      await page.getByRole("button", { name: "Log in" }).click();
      const alert = page.getByRole("alert");
      await alert.waitFor();
      const text = (await alert.textContent()).trim();
      assert.match(text, /Invalid username or password/);
      assert.doesNotMatch(text, /[{}"]/, `the error is shown as raw JSON: ${text}`);
      assert.equal(await page.evaluate(() => localStorage.getItem("token")), null);

      await page.getByLabel("Password").fill(adminPassword);
      await page.getByRole("button", { name: "Log in" }).click();
      await expectPath(page, server, "licenses");
      assert.ok(await page.evaluate(() => localStorage.getItem("token")));
    });

    test("a licence added through the form is activated at the service and listed", async () => {
      await page.getByRole("cell", { name: "No licence is stored yet. Add one below." }).waitFor();
      await checkAccessibility(page, "licences (empty)");

      const form = page.getByRole("form", { name: "Add a licence" });
      await form.getByLabel("Product code").fill(licence.product);
      await form.getByLabel("Licence key").fill("UNKNOWN-KEY");
      await form.getByRole("button", { name: "Add licence" }).click();
      const refused = form.getByRole("alert");
      await refused.waitFor();
      assert.doesNotMatch(await refused.textContent(), /^\s*[{[]/);

      await form.getByLabel("Licence key").fill(licence.key);
      await form.getByRole("button", { name: "Add licence" }).click();
      await form.getByRole("status").filter({ hasText: "license added" }).waitFor();
      await page.getByRole("link", { name: String(licence.id), exact: true }).waitFor();

      const rows = await tableRows(page, "Licences");
      assert.equal(rows.length, 1, JSON.stringify(rows));
      assert.equal(rows[0].ID, String(licence.id));
      assert.equal(rows[0].Product, licence.product);
      assert.equal(rows[0]["Seats in use"], `0 / ${licence.seats}`);
      assert.equal(rows[0].State, "active");
      await checkAccessibility(page, "licences");

      await expectFitsLaptopAndTablet(page);
    });

    test("an account made on /user-management can hold seats through the API", async () => {
      await page.getByRole("link", { name: "User management" }).click();
      await expectPath(page, server, "user-management");
      const form = page.getByRole("form", { name: "Create an account" });
      await form.getByLabel("User name").fill(clientAccount.username);
      await form.getByLabel("Password").fill(clientAccount.password);
      await form.getByLabel("Role").selectOption("user");
      await form.getByRole("button", { name: "Create account" }).click();
      await form.getByRole("status").filter({ hasText: "was created" }).waitFor();
      await page.getByRole("cell", { name: clientAccount.username, exact: true }).waitFor();
      await checkAccessibility(page, "user management");
      await expectFitsLaptopAndTablet(page);

      const token = await apiLogin(server, clientAccount.username, clientAccount.password);
      for (const username of ["alice", "bob"]) {
        await callApi(server, "POST", `api/v5/license/${licence.id}/user/register`, token, {
          username,
          email: `${username}@example.org`,
        });
      }
      await callApi(server, "POST", `api/v5/license/${licence.id}/feature/register`, token, {
        username: "alice",
        email: "alice@example.org",
        feature: "seats",
      });
    });

    test("the licence page shows the seats, their bars and when each lease ends", async () => {
      await page.goto(`${server.base}licenses/${licence.id}`);
      await page.getByRole("heading", { name: `Licence ${licence.id}` }).waitFor();
      const seats = page.getByRole("meter", { name: "Floating seats", exact: true });
      await seats.waitFor();
      assert.equal(await seats.getAttribute("aria-valuetext"), `2 of ${licence.seats} in use`);
      await page.getByRole("cell", { name: "bob", exact: true }).waitFor();
      const feature = page.getByRole("meter", { name: "Feature Floating seats" });
      await feature.waitFor();
      assert.equal(await feature.getAttribute("aria-valuetext"), "1 of 5 in use");
      const admin = await apiLogin(server, "admin", adminPassword);
      const leases = await callApi(server, "GET", `api/v5/license/${licence.id}/user/`, admin);
      const rows = await tableRows(page, "Floating users");
      assert.deepEqual(rows.map((r) => r.User).sort(), ["alice", "bob"]);
      for (const row of rows) {
        const lease = leases.find((l) => l.username === row.User);
        assert.ok(lease, `no lease of ${row.User} in ${JSON.stringify(leases)}`);
        const shown = await page.evaluate((t) => new Date(t).toLocaleString(), lease.floating_end_time);
        assert.ok(
          row["Lease ends"].startsWith(shown),
          `lease end of ${row.User}: "${row["Lease ends"]}" does not show ${shown}`,
        );
        assert.equal(row["E-mail"], `${row.User}@example.org`);
      }
      const featureRows = await tableRows(page, "Feature users");
      assert.deepEqual(
        featureRows.map((r) => [r.User, r.Feature]),
        [["alice", "seats"]],
      );
      await checkAccessibility(page, "licence");
      await expectFitsLaptopAndTablet(page);
    });

    test("removing a user in the console releases the seat", async () => {
      await page.getByRole("button", { name: "Remove bob", exact: true }).click();
      await waitInPage(
        page,
        "bob is still listed",
        () => ![...document.querySelectorAll("td")].some((td) => td.textContent === "bob"),
      );
      const seats = page.getByRole("meter", { name: "Floating seats", exact: true });
      await waitInPage(
        page,
        "the seat bar did not go down",
        () =>
          document
            .querySelector('[role="meter"][aria-label="Floating seats"]')
            ?.getAttribute("aria-valuenow") === "1",
      );
      assert.equal(await seats.getAttribute("aria-valuetext"), `1 of ${licence.seats} in use`);

      const token = await apiLogin(server, "admin", adminPassword);
      const leases = await callApi(server, "GET", `api/v5/license/${licence.id}/user/`, token);
      assert.deepEqual(
        leases.map((l) => l.username),
        ["alice"],
      );

      await page.getByRole("button", { name: "Remove all of seats" }).click();
      await page.getByRole("cell", { name: "No user holds a feature seat." }).waitFor();
      const groups = await callApi(server, "GET", `api/v5/license/${licence.id}/feature/`, token);
      assert.deepEqual(
        groups.flatMap((g) => g.users_list),
        [],
      );
      // The floating seat of alice is not a feature seat: it stays.
      await page.getByRole("cell", { name: "alice", exact: true }).waitFor();
    });

    describe("usage history, denials and the seats in use now", () => {
      const refusedUser = "one-too-many";
      let admin;
      let denial;

      test("seats taken up to the cap and one more refused are recorded", async () => {
        admin = await apiLogin(server, "admin", adminPassword);
        const client = await apiLogin(server, clientAccount.username, clientAccount.password);
        const held = await callApi(server, "GET", `api/v5/license/${licence.id}/user/`, admin);
        for (let i = held.length; i < licence.seats; i++) {
          await callApi(server, "POST", `api/v5/license/${licence.id}/user/register`, client, {
            username: `seat-${i}`,
          });
        }
        const refused = await rawApi(
          server,
          "POST",
          `api/v5/license/${licence.id}/user/register`,
          client,
          { username: refusedUser },
        );
        assert.ok(
          refused.status >= 400 && refused.status < 500,
          `a registration over the cap answered ${refused.status}: ${refused.text}`,
        );

        // Usage is written by a background flush, within a second.
        const denials = await eventually("the refusal is not among the denials", async () => {
          const list = await callApi(
            server,
            "GET",
            `api/v5/usage/denials?license_id=${licence.id}`,
            admin,
          );
          return { found: list.length > 0 ? list : null, seen: list };
        });
        assert.equal(denials.length, 1, JSON.stringify(denials));
        denial = denials[0];
        assert.equal(denial.license_id, licence.id);
        assert.equal(denial.reason, "floating_not_available");
        assert.equal(denial.feature, "");
        assert.ok(typeof denial.user === "string" && denial.user !== "", JSON.stringify(denial));
        await eventually("the usage history does not show the seats full and one refused", async () => {
          const usage = await callApi(server, "GET", `api/v5/usage/${licence.id}`, admin);
          const peak = Math.max(0, ...usage.points.map((p) => p.peak_in_use));
          const refusals = usage.points.reduce((sum, p) => sum + p.denials, 0);
          return {
            found: peak === licence.seats && refusals === 1 ? usage : null,
            seen: { cap: usage.cap, peak, refusals },
          };
        });
      });

      test("Prometheus scrapes the seats in use; promtool accepts the metrics and the README's alert rules", async () => {
        const dir = mkdtempSync(join(tmpdir(), "quorvel-prometheus-"));
        try {
          const port = await freePort();
          const target = new URL(server.base);
          writeFileSync(
            join(dir, "prometheus.yml"),
            [
              "global:",
              "  scrape_interval: 1s",
              "scrape_configs:",
              "  - job_name: quorvel",
              `    metrics_path: ${target.pathname}metrics`,
              `    scheme: ${target.protocol.replace(":", "")}`,
              "    tls_config:",
              "      insecure_skip_verify: true",
              "    static_configs:",
              `      - targets: ["${target.host}"]`,
              "",
            ].join("\n"),
          );
          const prometheus = startChild(
            "prometheus",
            [
              `--config.file=${join(dir, "prometheus.yml")}`,
              `--storage.tsdb.path=${join(dir, "data")}`,
              `--web.listen-address=127.0.0.1:${port}`,
            ],
            { cwd: dir, stdio: ["ignore", "pipe", "pipe"] },
          );
          try {
            const query = encodeURIComponent(`quorvel_license_seats_used{license_id="${licence.id}"}`);
            const used = await eventually("Prometheus has not scraped the seats in use", async () => {
              let answer;
              try {
                answer = await (await fetch(`http://127.0.0.1:${port}/api/v1/query?query=${query}`)).json();
              } catch {
                return { found: null, seen: prometheus.output().slice(-500) };
              }
              const value = answer?.data?.result?.[0]?.value?.[1];
              return { found: value === String(licence.seats) ? value : null, seen: answer };
            });
            assert.equal(used, String(licence.seats));
          } finally {
            await stopChild(prometheus);
          }

          const scrape = await (await fetch(`${server.base}metrics`)).text();
          const metrics = spawnSync("promtool", ["check", "metrics"], { input: scrape, encoding: "utf8" });
          assert.equal(metrics.status, 0, `promtool check metrics: ${metrics.stdout}${metrics.stderr}`);

          const readme = readFileSync(new URL("../../README.md", import.meta.url), "utf8");
          const rules = readme.match(/```yaml\n(groups:[\s\S]*?)```/)?.[1];
          assert.ok(rules, "README.md shows no alert rules");
          writeFileSync(join(dir, "alerts.yml"), rules);
          const checked = spawnSync("promtool", ["check", "rules", join(dir, "alerts.yml")], {
            encoding: "utf8",
          });
          assert.equal(checked.status, 0, `promtool check rules: ${checked.stdout}${checked.stderr}`);
          assert.match(checked.stdout, /3 rules found/);
        } finally {
          rmSync(dir, { recursive: true, force: true });
        }
      });

      test("the licence list shows the seats in use now and the week's peak", async () => {
        await page.getByRole("link", { name: "Licences", exact: true }).click();
        await expectPath(page, server, "licenses");
        const summary = await callApi(server, "GET", "api/v5/usage", admin);
        const own = summary.find((s) => s.license_id === licence.id);
        assert.deepEqual(
          { cap: own?.cap, in_use: own?.in_use, peak_7d: own?.peak_7d },
          { cap: licence.seats, in_use: licence.seats, peak_7d: licence.seats },
          JSON.stringify(summary),
        );
        const peak = page.getByRole("meter", {
          name: `peak ${own.peak_7d} of ${own.cap} in the last 7 days`,
        });
        await peak.waitFor();
        assert.equal(await peak.getAttribute("aria-valuenow"), String(own.peak_7d));
        const rows = await tableRows(page, "Licences");
        const row = rows.find((r) => r.ID === String(licence.id));
        assert.equal(row?.["Seats in use"], `${own.in_use} / ${own.cap}`, JSON.stringify(rows));
        await checkAccessibility(page, "licences with usage");
        await expectFitsLaptopAndTablet(page);
      });

      // The call the licence page made for its chart, and what the same call answers the test.
      const isUsageCall = (response) =>
        new URL(response.url()).pathname.endsWith(`/api/v5/usage/${licence.id}`) &&
        response.request().method() === "GET";

      // The figures under the chart are those the server answers for the page's own query.
      async function expectFiguresOf(response, step, unit) {
        assert.equal(response.status(), 200, await response.text());
        const { search } = new URL(response.url());
        assert.equal(new URL(response.url()).searchParams.get("step"), step);
        const usage = await callApi(server, "GET", `api/v5/usage/${licence.id}${search}`, admin);
        assert.equal(usage.cap, licence.seats);
        assert.ok(usage.points.some((p) => p.peak_in_use === licence.seats), JSON.stringify(usage));
        assert.ok(usage.points.some((p) => p.denials > 0), JSON.stringify(usage));
        const caption = `Licence seats per ${unit}`;
        await waitInPage(
          page,
          `the table "${caption}" does not show ${usage.points.length} rows`,
          ([wanted, count]) =>
            [...document.querySelectorAll("table")].find((t) => t.caption?.textContent === wanted)
              ?.tBodies[0].rows.length === count,
          [caption, usage.points.length],
        );
        const expected = await page.evaluate(
          ({ points, cap }) =>
            points.map((p) => ({
              Start: new Date(p.start).toLocaleString(),
              "Peak in use": String(p.peak_in_use),
              Cap: String(cap),
              Granted: String(p.grants),
              Refused: String(p.denials),
            })),
          usage,
        );
        assert.deepEqual(await tableRows(page, caption), expected);
        return { usage, search };
      }

      test("the licence page charts the usage the server reports, with its figures and CSV", async () => {
        const hourly = page.waitForResponse(isUsageCall, { timeout: waitMs });
        await page.getByRole("link", { name: String(licence.id), exact: true }).click();
        await expectPath(page, server, `licenses/${licence.id}`);
        await page.getByText(/^Figures shown/).click();
        await expectFiguresOf(await hourly, "1h", "hour");

        // The chart is drawn: its peak line, its cap line and its bar of refusals have pixels.
        const chart = page.getByRole("img", { name: /highest peak/ });
        assert.match(
          await chart.getAttribute("aria-label"),
          new RegExp(`highest peak ${licence.seats} of ${licence.seats} seats in use.*1 seat refused`),
        );
        const colours = { peak: [23, 64, 125], cap: [138, 90, 0], denials: [163, 33, 27] };
        const pixels = await chart.locator("canvas").evaluate((canvas, wanted) => {
          const { data } = canvas
            .getContext("2d")
            .getImageData(0, 0, canvas.width, canvas.height);
          const found = Object.fromEntries(Object.keys(wanted).map((k) => [k, 0]));
          for (let i = 0; i < data.length; i += 4) {
            if (data[i + 3] < 200) continue;
            for (const [name, [r, g, b]] of Object.entries(wanted)) {
              const off = Math.abs(data[i] - r) + Math.abs(data[i + 1] - g) + Math.abs(data[i + 2] - b);
              if (off <= 24) found[name] += 1;
            }
          }
          return found;
        }, colours);
        for (const [name, count] of Object.entries(pixels)) {
          assert.ok(count > 0, `the chart shows no ${name} (${JSON.stringify(pixels)})`);
        }

        const daily = page.waitForResponse(isUsageCall, { timeout: waitMs });
        await page.getByLabel("Step").selectOption({ label: "Day" });
        const { usage, search } = await expectFiguresOf(await daily, "1d", "day");

        // The CSV file holds exactly the figures shown, as the server makes it for the same query.
        const [download] = await Promise.all([
          page.waitForEvent("download", { timeout: waitMs }),
          page.getByRole("button", { name: "Download CSV" }).click(),
        ]);
        assert.match(download.suggestedFilename(), /\.csv$/);
        const saved = readFileSync(await download.path(), "utf8");
        const header = "start,peak_in_use,cap,grants,denials,consumption";
        assert.ok(saved.startsWith(`${header}\n`) || saved.startsWith(`${header}\r\n`), saved);
        const lines = saved.split(/\r?\n/).filter((line) => line !== "");
        assert.deepEqual(
          lines.slice(1).map((line) => line.split(",").slice(1, 5).map(Number)),
          usage.points.map((p) => [p.peak_in_use, usage.cap, p.grants, p.denials]),
        );
        const csvPath = `api/v5/usage/${licence.id}${search}&format=csv`;
        const fromServer = await rawApi(server, "GET", csvPath, admin);
        assert.equal(saved, fromServer.text);
        await page.getByRole("status").filter({ hasText: "were saved as" }).waitFor();

        await checkAccessibility(page, "licence with usage");
        await expectFitsLaptopAndTablet(page);
      });

      test("the Denials page lists the refusal and filters by licence and time", async () => {
        await page.getByRole("link", { name: "Denials", exact: true }).click();
        await expectPath(page, server, "denials");
        await page.getByRole("cell", { name: /floating_not_available/ }).waitFor();
        const shown = await page.evaluate((t) => new Date(t).toLocaleString(), denial.time);
        const wanted = {
          Time: shown,
          Licence: String(licence.id),
          Feature: "licence seats",
          User: denial.user,
          Reason: "floating_not_available (every seat was in use)",
        };
        assert.deepEqual(await tableRows(page, "Denials"), [wanted]);
        await checkAccessibility(page, "denials");
        await expectFitsLaptopAndTablet(page);

        // The filter's times are typed in local time and sent in UTC.
        const at = Date.parse(denial.time);
        const local = (ms) =>
          page.evaluate((t) => {
            const d = new Date(t);
            const two = (n) => String(n).padStart(2, "0");
            const day = `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
            return `${day}T${two(d.getHours())}:${two(d.getMinutes())}`;
          }, ms);
        const utc = (ms) => new Date(Math.floor(ms / 60000) * 60000).toISOString().replace(".000Z", "Z");
        const form = page.getByRole("form", { name: "Filter" });
        for (const { from, to, listed } of [
          { from: at - 3600000, to: at + 3600000, listed: true },
          { from: at + 3600000, to: at + 7200000, listed: false },
        ]) {
          await form.getByLabel("Licence ID").fill(String(licence.id));
          await form.getByLabel("From", { exact: true }).fill(await local(from));
          await form.getByLabel("To", { exact: true }).fill(await local(to));
          await form.getByLabel("Most shown").fill("5");
          const answered = page.waitForResponse(
            (r) => new URL(r.url()).pathname.endsWith("/api/v5/usage/denials"),
            { timeout: waitMs },
          );
          await form.getByRole("button", { name: "Show denials" }).click();
          const params = new URL((await answered).url()).searchParams;
          assert.deepEqual(Object.fromEntries(params), {
            license_id: String(licence.id),
            from: utc(from),
            to: utc(to),
            limit: "5",
          });
          if (listed) {
            await page.getByRole("cell", { name: /floating_not_available/ }).waitFor();
            assert.deepEqual(await tableRows(page, "Denials"), [wanted]);
          } else {
            await page.getByRole("cell", { name: "No seat was refused in this range." }).waitFor();
          }
        }

        // Filters the form cannot send are refused before any call, naming the field.
        for (const [label, value, message] of [
          ["Licence ID", "seven", /licence ID must be a whole number/],
          ["Most shown", "0", /Most shown.*from 1 to 10000/],
          ["From", await local(at + 7200000), /From.*before.*To/],
        ]) {
          await page.goto(`${server.base}denials`);
          await form.getByLabel("To", { exact: true }).fill(await local(at + 3600000));
          await form.getByLabel(label, { exact: true }).fill(value);
          await form.getByRole("button", { name: "Show denials" }).click();
          assert.match(await form.getByRole("alert").textContent(), message);
        }

        // A filter the server refuses is reported in the server's words.
        await page.goto(`${server.base}denials?limit=20000`);
        const alert = page.getByRole("alert");
        await alert.waitFor();
        const text = (await alert.textContent()).trim();
        assert.match(text, /limit/);
        assert.doesNotMatch(text, /^\s*[{[]/, `the error is shown as raw JSON: ${text}`);
      });
    });

    test("a setting changed on /configuration is kept", async () => {
      await page.getByRole("link", { name: "Configuration" }).click();
      await expectPath(page, server, "configuration");
      const field = page.getByLabel("Management address");
      // The form is filled from the server once it has answered.
      await waitInPage(
        page,
        "the service address was not loaded",
        (url) => [...document.querySelectorAll("input")].some((i) => i.value === url),
        service.baseUrl,
      );
      await checkAccessibility(page, "configuration");
      await expectFitsLaptopAndTablet(page);
      const address = "https://manage.example.test/console";
      await field.fill(address);
      await page.getByRole("button", { name: "Save settings" }).click();
      await page
        .getByRole("form", { name: "Licensing service" })
        .getByRole("status")
        .waitFor();

      await page.reload();
      await waitInPage(
        page,
        "the management address was not kept",
        (value) => [...document.querySelectorAll("input")].some((i) => i.value === value),
        address,
      );
      assert.equal(await page.getByLabel("Management address").inputValue(), address);
      assert.equal(await page.getByLabel("Service address").inputValue(), service.baseUrl);
    });

    test("/offline-licensing makes a request text", async () => {
      await page.getByRole("link", { name: "Offline licensing" }).click();
      await expectPath(page, server, "offline-licensing");
      await checkAccessibility(page, "offline licensing");
      await expectFitsLaptopAndTablet(page);
      const form = page.getByRole("form", { name: "Make a request" });
      await form.getByLabel("Product code").fill("cam");
      await form.getByLabel("Licence key").fill("CAM-3333");
      await form.getByRole("button", { name: "Make request text" }).click();
      const output = form.getByLabel("Request text");
      await output.waitFor();
      const request = JSON.parse(Buffer.from(await output.inputValue(), "base64").toString("utf8"));
      assert.equal(request.product, "cam");
      assert.equal(request.license_key, "CAM-3333");
      assert.equal(request.request, "activation");
      assert.equal(request.api_key, apiKey);
    });

    test("a synchronisation and removing the licence are done from the licences page", async () => {
      await page.getByRole("link", { name: "Licences" }).click();
      await expectPath(page, server, "licenses");
      await page.getByRole("link", { name: String(licence.id), exact: true }).waitFor();
      await page.getByRole("button", { name: "Synchronise now" }).click();
      await page.getByRole("status").filter({ hasText: "sync was succesful" }).waitFor();

      await page.getByRole("button", { name: `Remove licence ${licence.id}` }).click();
      await page.getByRole("status").filter({ hasText: "license deactivated" }).waitFor();
      await waitInPage(
        page,
        "the licence is not shown as inactive",
        () => document.querySelector(".tag-inactive") !== null,
      );
      const rows = await tableRows(page, "Licences");
      assert.equal(rows.length, 1, JSON.stringify(rows));
      assert.equal(rows[0].State, "inactive");
      assert.equal(rows[0].Actions, "", "an inactive licence offers no removal");
    });

    test("every file and call stayed under the base path, without script errors", async () => {
      assert.deepEqual(pageErrors, []);
      const failed = requests.filter((r) => r.status >= 500 || (r.status === 404));
      assert.deepEqual(failed, []);
      const own = requests.filter((r) => r.url.startsWith(server.origin));
      const assets = own.filter((r) => r.url.includes("/assets/"));
      const calls = own.filter((r) => r.url.includes("/api/"));
      assert.ok(assets.length >= 2, JSON.stringify(own));
      assert.ok(calls.length > 0, JSON.stringify(own));
      for (const r of [...assets, ...calls]) {
        assert.ok(r.url.startsWith(server.base), `${r.url} is outside ${server.base}`);
      }
    });

    test("after logging out the pages lead to /login", async () => {
      await page.getByRole("button", { name: "Log out" }).click();
      await expectPath(page, server, "login");
      await page.goto(`${server.base}configuration`);
      await expectPath(page, server, "login");
      await page.getByRole("button", { name: "Log in" }).waitFor();
    });

    test("an expired token leads back to /login", async () => {
      const fresh = await browser.newContext({ ignoreHTTPSErrors: https });
      try {
        const other = await fresh.newPage();
        await other.goto(`${server.base}login`);
        await other.getByRole("button", { name: "Log in" }).waitFor();
        await other.evaluate((t) => localStorage.setItem("token", t), expiredToken(server.signingKey));
        await other.goto(`${server.base}licenses/${licence.id}`);
        await expectPath(other, server, "login");
        await other.getByRole("button", { name: "Log in" }).waitFor();
        assert.equal(await other.evaluate(() => localStorage.getItem("token")), null);
      } finally {
        await fresh.close();
      }
    });

    test("the server ends cleanly on SIGTERM after the round", async () => {
      const output = () => server.child.output();
      const end = await server.stop();
      assert.deepEqual(end, { code: 0, signal: null }, output());
    });
  });
}
