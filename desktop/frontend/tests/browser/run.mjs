// Browser tests: Debian's chromium, driven by playwright-core, against the
// built page served with the real content-security policy and the mock
// bridge. Any policy violation or console error fails the test it happens in.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { chromium } from "playwright-core";
import { startServer } from "./server.mjs";

const chromiumPath = process.env.CHROMIUM_PATH ?? "/usr/bin/chromium";

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await chromium.launch({
    executablePath: chromiumPath,
    args: [
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
});

after(async () => {
  await browser?.close();
  await server?.close();
});

/** A fresh page that records console errors, page errors and policy violations. */
async function openPage(path) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const problems = [];
  page.on("console", (msg) => {
    if (msg.type() === "error") problems.push(`console error: ${msg.text()}`);
  });
  page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
  page.on("response", (r) => {
    if (r.status() >= 400) problems.push(`HTTP ${r.status()} for ${r.url()}`);
  });
  await page.exposeFunction("__reportViolation", (text) => problems.push(`policy violation: ${text}`));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) =>
      window.__reportViolation(`${e.violatedDirective} blocked ${e.blockedURI || "inline"} (${e.sourceFile}:${e.lineNumber})`),
    );
  });
  const response = await page.goto(server.origin + path);
  return { context, page, problems, response };
}

const mockCalls = (page, cmd) =>
  page.evaluate((c) => window.__QUELMAR_MOCK__.callsOf(c), cmd);

describe("the built page under its content-security policy", () => {
  test("is served with exactly the configured policy and the permissions header", async () => {
    const { context, response, problems } = await openPage("/");
    try {
      const headers = response.headers();
      const csp = headers["content-security-policy"];
      assert.ok(csp.startsWith(server.policies.page.plain.split("; script-src")[0]));
      assert.equal(csp, server.policies.page.csp);
      assert.match(csp, /script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='/);
      assert.ok(!/unsafe-eval|script-src[^;]*unsafe-inline/.test(csp));
      assert.equal(headers["permissions-policy"], "local-fonts=(self), clipboard-read=(self), clipboard-write=(self)");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("starts with the mock bridge through the whole start-up and shows its window", async () => {
    const { context, page, problems } = await openPage("/");
    try {
      await page.getByTestId("app-ready").waitFor();
      await page.locator('[data-testid="status-bar"][data-status="connected"]').waitFor();
      await page.getByTestId("workbench-cell-0").getByTestId("terminal-placeholder").waitFor();
      await page.getByTestId("context-sidebar").getByText("dev").waitFor();

      assert.equal((await mockCalls(page, "plugin:window|show")).length, 1);
      assert.equal((await mockCalls(page, "main_window_restore_maximized")).length, 1);
      assert.equal((await mockCalls(page, "kubernetes_wrapper_init")).length, 1);
      assert.deepEqual(await mockCalls(page, "discover_kubeconfigs"), [{ wslMode: "cached" }]);
      assert.deepEqual(await mockCalls(page, "kubernetes_wrapper_check_connectivity"), [{ contextName: "dev" }]);
      assert.equal((await mockCalls(page, "updater_check")).length, 1);
      assert.deepEqual((await mockCalls(page, "tray_set_active_context")).at(-1), {
        contextName: "dev",
        namespaceName: null,
        connected: true,
      });
      assert.deepEqual(await mockCalls(page, "settings_update_startup_metadata"), []);
      assert.deepEqual(await page.evaluate(() => window.__QUELMAR_MOCK__.unhandled), []);
      assert.equal(await page.evaluate(() => document.documentElement.dataset.platform), "other");
      // the page's own fonts are in use
      await page.evaluate(() => document.fonts.ready);
      assert.ok(await page.evaluate(() => document.fonts.check('13px "IBM Plex Sans"')));
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("a first start opens the first-run panels in order and no terminal", async () => {
    const { context, page, problems } = await openPage("/?scenario=firstRun");
    try {
      await page.getByTestId("document-known-issues").waitFor();
      await page.waitForFunction(() => window.__QUELMAR_MOCK__.callsOf("settings_update_startup_metadata").length === 1);
      assert.deepEqual(await mockCalls(page, "settings_update_startup_metadata"), [
        { update: { hasSeenGuide: true, lastSeenWhatsNewVersion: "0.6.2", hasSeenKnownIssues: true } },
      ]);
      const files = (await mockCalls(page, "plugin:path|resolve")).map((a) => a.path);
      assert.deepEqual(files, ["GUIDE.md", "WHATSNEW.md", "KNOWNISSUES.md"]);
      assert.equal(await page.getByTestId("terminal-placeholder").count(), 0);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("the policy is in force: an inline script is refused and reported", async () => {
    const { context, page, problems } = await openPage("/");
    try {
      await page.getByTestId("app-ready").waitFor();
      const ran = await page.evaluate(async () => {
        window.__inlineRan = false;
        const s = document.createElement("script");
        s.textContent = "window.__inlineRan = true";
        document.body.appendChild(s);
        await new Promise((r) => setTimeout(r, 100));
        return window.__inlineRan;
      });
      assert.equal(ran, false);
      assert.ok(problems.some((p) => p.startsWith("policy violation: script-src")), problems.join("\n"));
    } finally {
      await context.close();
    }
  });

  test("the code editor with its YAML service and the terminal widget work under the policy", async () => {
    const { context, page, problems } = await openPage("/probe/");
    try {
      await page.waitForFunction(() => window.__PROBE__?.done === true, null, { timeout: 30_000 });
      const result = await page.evaluate(() => window.__PROBE__);
      assert.equal(result.error, undefined, result.error);
      assert.ok(result.yamlMarkers.length > 0);
      assert.ok(result.yamlMarkers.some((m) => /string/i.test(m)), result.yamlMarkers.join("\n"));
      assert.ok(result.tokenClasses > 0);
      assert.equal(result.terminalLine, "hello quelmar");
      assert.equal(result.terminalOutput, "typed");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
