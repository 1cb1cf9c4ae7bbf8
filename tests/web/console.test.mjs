// Browser tests of the web console: the real server binary on a throwaway folder and SQLite file,
// the stand-in licensing service, and Debian's Chromium driven headless through playwright-core.
//
// Environment: QUORVEL_BINARY (the server), FAKE_SERVICE_BINARY (the stand-in licensing service),
// CHROMIUM (default /usr/bin/chromium). Run through CTest: `ctest -R console_browser`.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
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

// The server on a throwaway folder under `basePath` ("/" or "/a/b/"); resolves once it answers.
async function startServer(serviceUrl, basePath) {
  const dir = mkdtempSync(join(tmpdir(), "quorvel-browser-"));
  const port = await freePort();
  const signingKey = randomBytes(32).toString("hex");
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
  const origin = `http://127.0.0.1:${port}`;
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

async function callApi(server, method, path, token, body) {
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
  assert.ok(
    answer.ok,
    `${method} ${path} answered ${answer.status}: ${text}`,
  );
  return data;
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

for (const basePath of ["/", "/lic/srv/"]) {
  describe(`the console under base path ${basePath}`, () => {
    let server;
    let context;
    let page;
    const pageErrors = [];
    const requests = [];

    before(async () => {
      server = await startServer(service.baseUrl, basePath);
      context = await browser.newContext({ viewport: { width: 1366, height: 768 } });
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
      await page.getByRole("button", { name: "Log out" }).click();
      await expectPath(page, server, "login");
      assert.equal(await page.evaluate(() => localStorage.getItem("token")), null);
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
      const fresh = await browser.newContext();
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
