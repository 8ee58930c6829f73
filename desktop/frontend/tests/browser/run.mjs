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
    args: ["--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
});

after(async () => {
  await browser?.close();
  await server?.close();
});

/** A fresh page that records console errors, page errors and policy violations. */
async function openPage(path, viewport = { width: 1280, height: 800 }) {
  const context = await browser.newContext({ viewport });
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

const mockCalls = (page, cmd) => page.evaluate((c) => window.__QUELMAR_MOCK__.callsOf(c), cmd);

// Screenshots go to the build folder when one is named (QUELMAR_SHOTS_DIR).
const shotsDir = process.env.QUELMAR_SHOTS_DIR;
async function shot(page, name) {
  if (shotsDir) await page.screenshot({ path: `${shotsDir}/${name}.png` });
}

// The page's own script chunks fetched so far, by their names without the build's hash.
const loadedChunks = async (page) =>
  page.evaluate(() =>
    performance
      .getEntriesByType("resource")
      .map((e) => new URL(e.name).pathname)
      .filter((p) => p.endsWith(".js"))
      .map((p) => p.replace(/^.*\//, "").replace(/-[\w-]{8}\.js$/, "")),
  );
const lazyChunks = ["attachTerminal", "MarkdownView", "vs", "KubeconfigEditorPanel", "KubectlEditEditorPanel"];

const lastPanelState = async (page) => JSON.parse((await mockCalls(page, "kvelm_write_panel_state")).at(-1).json);
const tabNames = (page) => page.getByTestId("panel-tab").allInnerTexts();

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
      await page.getByTestId("workbench-cell-0").getByTestId("terminal-panel").waitFor();
      await page.getByTestId("context-sidebar").getByText("dev").waitFor();

      assert.equal((await mockCalls(page, "plugin:window|show")).length, 1);
      assert.equal((await mockCalls(page, "main_window_restore_maximized")).length, 1);
      assert.equal((await mockCalls(page, "kubernetes_wrapper_init")).length, 1);
      assert.deepEqual(await mockCalls(page, "discover_kubeconfigs"), [{ wslMode: "cached" }]);
      // checked when the context is known, and again after its proxy set-up settled
      const checks = await mockCalls(page, "kubernetes_wrapper_check_connectivity");
      assert.ok(checks.length >= 1);
      assert.deepEqual(new Set(checks.map((c) => c.contextName)), new Set(["dev"]));
      await page.getByTestId("namespace-row-default").waitFor();
      await page.waitForFunction(() => window.__QUELMAR_MOCK__.callsOf("tray_set_active_context").at(-1)?.namespaceName === "default");
      assert.equal((await mockCalls(page, "updater_check")).length, 1);
      assert.deepEqual((await mockCalls(page, "tray_set_active_context")).at(-1), {
        contextName: "dev",
        namespaceName: "default",
        connected: true,
      });
      assert.deepEqual(await mockCalls(page, "settings_update_startup_metadata"), []);
      // the window was shown with the entry's own splash screen before any of the page's code but
      // the entry came; the view library and the root came after, and the workbench's code after
      // that, each in its own chunk
      const chunkStarts = await page.evaluate(() => {
        const starts = {};
        for (const e of performance.getEntriesByType("resource")) {
          const p = new URL(e.name).pathname;
          if (p.endsWith(".js")) starts[p.replace(/^.*\//, "").replace(/-[\w-]{8}\.js$/, "")] ??= e.startTime;
        }
        const mark = (name) => performance.getEntriesByName(name)[0].startTime;
        return { starts, shown: mark("show requested"), mounted: mark("mounted") };
      });
      assert.deepEqual(
        Object.keys(chunkStarts.starts).filter((c) => c !== "mock-bridge.js" && chunkStarts.starts[c] < chunkStarts.shown),
        ["index"],
      );
      assert.ok(chunkStarts.starts.main > chunkStarts.shown);
      assert.ok(chunkStarts.starts.readyPhase > chunkStarts.mounted);
      // the workbench needs no style sheet but the entry's: one linked with a chunk would blank
      // the page while it is pending
      const sheets = await page.evaluate(() =>
        performance
          .getEntriesByType("resource")
          .map((e) => new URL(e.name).pathname)
          .filter((p) => p.endsWith(".css"))
          .map((p) => p.replace(/^.*\//, "").replace(/-[\w-]{8}\.css$/, "")),
      );
      assert.deepEqual(sheets, ["index"]);
      // the terminal widget came with the first terminal, under the policy; no other panel's code did
      const chunks = await loadedChunks(page);
      assert.deepEqual(
        lazyChunks.filter((c) => chunks.includes(c)),
        ["attachTerminal"],
      );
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
      assert.equal(await page.getByTestId("terminal-panel").count(), 0);
      const chunks = await loadedChunks(page);
      assert.deepEqual(
        lazyChunks.filter((c) => chunks.includes(c)),
        ["MarkdownView"],
      );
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
      assert.ok(
        problems.some((p) => p.startsWith("policy violation: script-src")),
        problems.join("\n"),
      );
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
      assert.ok(
        result.yamlMarkers.some((m) => /string/i.test(m)),
        result.yamlMarkers.join("\n"),
      );
      assert.ok(result.tokenClasses > 0);
      assert.equal(result.terminalLine, "hello quelmar");
      assert.equal(result.terminalOutput, "typed");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});

describe("the workbench in the browser", () => {
  test("splits to 2 x 2, moves a panel, lists hidden tabs and keeps the last panel", async () => {
    const { context, page, problems } = await openPage("/");
    try {
      await page.getByTestId("workbench-cell-0").getByTestId("terminal-panel").waitFor();
      // open two more panels from the new-panel menu
      await page.getByLabel("select-terminal").click();
      await page.getByTestId("panel-rbac-viewer").click();
      await page.getByLabel("select-terminal").click();
      await page.getByTestId("panel-resource-explorer").click();
      assert.equal(await page.getByTestId("panel-tab").count(), 3);

      await page.getByLabel("split-panel-layout").click();
      assert.equal(await page.getByTestId("split-layout-caption").innerText(), "1 x 1");
      await page.getByLabel("split-2-by-2").hover();
      assert.equal(await page.getByTestId("split-layout-caption").innerText(), "2 x 2");
      assert.equal(await page.locator('[aria-label^="split-"][data-highlighted="true"]').count(), 4);
      await page.getByLabel("split-2-by-2").click();
      await page.locator('[data-grid="2x2"]').waitFor();
      assert.equal(await page.locator("[data-workbench-cell]").count(), 4);
      // the stack [Resources, RBAC, Bash] gave the panel below its top to each new cell in turn
      await page.getByTestId("workbench-cell-1").getByTestId("rbac-panel").waitFor();
      await page.getByTestId("workbench-cell-2").getByTestId("terminal-panel").waitFor();
      await page.getByTestId("workbench-cell-focus").waitFor();

      // move the resource explorer into the fourth cell with its cell picker
      const explorer = await page.evaluate(
        () => document.querySelector('[data-testid="resource-explorer"]').closest("[data-cell-panel]").dataset.cellPanel,
      );
      await page.getByLabel(`panel-slot-picker-${explorer}`).click();
      await page.getByLabel("assign-to-slot-3").click();
      await page.getByTestId("workbench-cell-3").getByTestId("resource-explorer").waitFor();
      await page.getByTestId("workbench-cell-0").getByText("Empty slot").waitFor();
      await page.waitForFunction(() => {
        const calls = window.__QUELMAR_MOCK__.callsOf("kvelm_write_panel_state");
        return JSON.parse(calls.at(-1).json).cells[3].label === "Resources";
      });
      const state = await lastPanelState(page);
      assert.deepEqual(
        state.cells.map((c) => c.label),
        [null, "RBAC", "Bash", "Resources"],
      );
      assert.deepEqual(Object.keys(state), ["panels", "cells"]);
      assert.deepEqual(Object.keys(state.panels[0]), ["id", "label", "active"]);
      // holding Ctrl + Alt shows the cell numbers
      await page.keyboard.down("Control");
      await page.keyboard.down("Alt");
      await page.getByTestId("workbench-cell-number-4").waitFor();
      await page.keyboard.up("Alt");
      await page.keyboard.up("Control");
      await shot(page, "workbench-2x2");

      // a narrow window hides tabs behind the overflow menu
      await page.setViewportSize({ width: 520, height: 700 });
      await page.getByLabel("hidden-panels").waitFor();
      const hidden = await page.getByLabel("hidden-panels").getAttribute("title");
      assert.match(hidden, /^[1-3] hidden tabs?$/);
      await page.getByLabel("hidden-panels").click();
      const overflowClose = page.locator('[aria-label^="overflow-close-"]');
      const before = (await page.getByTestId("panel-tab").count()) + (await overflowClose.count());
      await overflowClose.first().click();
      await page.waitForFunction(
        (n) => JSON.parse(window.__QUELMAR_MOCK__.callsOf("kvelm_write_panel_state").at(-1).json).panels.length === n,
        before - 1,
      );
      await page.setViewportSize({ width: 1280, height: 800 });

      // close everything but one: the last close button does nothing
      while ((await page.getByTestId("panel-tab").count()) > 1) await page.getByTestId("panel-close").first().click();
      await page.getByTestId("panel-close").first().click();
      assert.equal(await page.getByTestId("panel-tab").count(), 1);
      assert.equal((await lastPanelState(page)).panels.length, 1);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("shortcuts drive the grid and the panels; a text field keeps its keys", async () => {
    const { context, page, problems } = await openPage("/");
    try {
      await page.getByTestId("workbench-cell-0").getByTestId("terminal-panel").waitFor();
      await page.getByTestId("workbench-cell-0").click();
      await page.keyboard.press("Alt+Shift+Equal");
      await page.locator('[data-grid="1x2"]').waitFor();
      await page.keyboard.press("Alt+Shift+Minus");
      await page.locator('[data-grid="2x2"]').waitFor();
      await page.keyboard.press("Control+Alt+Digit4");
      await page.waitForFunction(
        () => document.querySelector('[data-testid="workbench-cell-focus"]')?.parentElement?.dataset.workbenchCell === "3",
      );
      await page.keyboard.press("Control+Shift+KeyT");
      await page.getByTestId("workbench-cell-3").getByTestId("terminal-panel").waitFor();
      assert.equal(await page.getByTestId("panel-tab").count(), 2);
      await page.keyboard.press("Alt+ArrowUp");
      await page.waitForFunction(
        () => document.querySelector('[data-testid="workbench-cell-focus"]')?.parentElement?.dataset.workbenchCell === "1",
      );
      await page.keyboard.press("Alt+Shift+Digit5");
      await page.keyboard.press("Control+Alt+Digit4");
      await page.keyboard.press("Control+Shift+KeyW");
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="panel-tab"]').length === 1);
      await page.keyboard.press("Alt+Shift+Digit0");
      await page.locator('[data-grid="1x1"]').waitFor();
      assert.deepEqual((await lastPanelState(page)).cells.length, 1);

      // a focused text field keeps Ctrl + Shift + T
      await page.evaluate(() => {
        const input = document.createElement("input");
        input.id = "probe-input";
        document.body.appendChild(input);
        input.focus();
      });
      await page.keyboard.press("Control+Shift+KeyT");
      await page.waitForTimeout(200);
      assert.equal(await page.getByTestId("panel-tab").count(), 1);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("Ctrl + right click opens the action wheel, whose Guide slot opens the guide", async () => {
    const { context, page, problems } = await openPage("/");
    try {
      await page.getByTestId("workbench-cell-0").getByTestId("terminal-panel").waitFor();
      await page.mouse.move(40, 300);
      await page.keyboard.down("Control");
      await page.mouse.click(40, 300, { button: "right" });
      await page.keyboard.up("Control");
      const wheel = page.getByRole("menu", { name: "Action wheel" });
      await wheel.waitFor();
      const box = await wheel.boundingBox();
      assert.equal(box.x + box.width / 2, 140);
      assert.deepEqual(
        await wheel.getByRole("menuitem").evaluateAll((els) => els.map((e) => e.getAttribute("aria-label"))),
        ["Bash", "Resource explorer", "RBAC viewer", "Guide", "What's New"].filter((l) => l !== "Bash"),
      );
      await shot(page, "action-wheel");
      await page.keyboard.press("Escape");
      await wheel.waitFor({ state: "detached" });

      await page.keyboard.down("Control");
      await page.mouse.click(600, 400, { button: "right" });
      await page.keyboard.up("Control");
      await wheel.getByRole("menuitem", { name: "Guide" }).click();
      await page.getByTestId("document-guide").waitFor();
      await wheel.waitFor({ state: "detached" });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("the guide: its jump list, a link handed to the opener, and the three-step tour", async () => {
    const { context, page, problems } = await openPage("/?scenario=firstRun");
    try {
      await page.getByTestId("document-known-issues").waitFor();
      await page.locator('[data-testid="panel-tab"]', { hasText: "Guide" }).click();
      const guide = page.getByTestId("document-guide");
      await guide.getByText("Jump to:").waitFor();
      assert.deepEqual(await guide.locator(".guide-jump a").evaluateAll((as) => as.map((a) => a.getAttribute("href"))), [
        "#getting-started",
        "#shortcuts",
      ]);
      assert.equal(await guide.locator("h3#details").count(), 1);
      assert.equal(await guide.locator("table").count(), 1);

      await guide.getByRole("link", { name: "the project page" }).click();
      await page.waitForFunction(() => window.__QUELMAR_MOCK__.callsOf("plugin:opener|open_url").length === 1);
      assert.deepEqual(await mockCalls(page, "plugin:opener|open_url"), [{ url: "https://quelmar.example/docs" }]);
      assert.ok(page.url().startsWith(server.origin + "/"));
      await shot(page, "guide-panel");

      await guide.getByRole("button", { name: "Start the tour" }).click();
      const card = page.getByTestId("tour-card");
      await card.getByText("Step 1 of 3").waitFor();
      assert.equal(await card.getByRole("button", { name: "Back" }).isDisabled(), true);
      assert.equal(await card.getAttribute("data-side"), "right");
      await page.locator("#quelmar-tour-mask").waitFor({ state: "attached" });
      await shot(page, "tour-step-1");
      await card.getByRole("button", { name: "Next" }).click();
      await card.getByText("Choose a namespace").waitFor();
      // the first namespace row is its target: the card stands to the left of the sidebar
      assert.equal(await card.getAttribute("data-side"), "left");
      await card.getByRole("button", { name: "Next" }).click();
      await card.getByRole("button", { name: "Finish" }).click();
      await card.waitFor({ state: "detached" });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});

describe("context switching in the browser", () => {
  test("a context behind an SSH bastion asks for its host key before the tunnel is set up", async () => {
    const { context, page, problems } = await openPage("/?scenario=sshBastion");
    try {
      await page.getByTestId("app-ready").waitFor();
      await page.getByTestId("namespace-row-default").waitFor();
      await page.getByTestId("context-row-prod").click();
      const dialog = page.getByTestId("ssh-host-key-trust-dialog");
      await dialog.waitFor();
      await dialog.getByText("bastion.example.test:2222").waitFor();
      assert.equal(await page.getByTestId("ssh-host-key-trust").innerText(), "Trust and connect");
      // the switch itself sent the deferred plan; the tunnel waits for the key
      const [activation] = await mockCalls(page, "set_active_discovered_context");
      assert.deepEqual(activation.proxyPlan, { mode: "deferred" });
      assert.deepEqual(await mockCalls(page, "trust_ssh_host_key"), []);
      await shot(page, "ssh-host-key-dialog");
      await page.getByTestId("ssh-host-key-trust").click();
      await dialog.waitFor({ state: "detached" });
      await page.getByTestId("alert-banner").getByText("SOCKS proxy set up successfully").waitFor();
      const configured = (await mockCalls(page, "configure_context_proxy")).at(-1);
      assert.equal(configured.contextName, "prod");
      assert.deepEqual(configured.proxyPlan, {
        mode: "sshSocks",
        localPort: 1081,
        sshHost: "bastion.example.test",
        sshPort: 2222,
        sshUsername: "ops",
        sshPassword: "pw",
        sshPrivateKeyPath: null,
        enableWslListener: true,
        useProxyDns: true,
      });
      assert.ok(configured.transactionId > activation.transactionId);
      await page.getByTestId("namespace-row-default").waitFor();
      assert.equal(await page.getByTestId("context-row-prod").getAttribute("aria-current"), "true");
      await shot(page, "context-sidebar-after-tunnel");
      assert.deepEqual(await page.evaluate(() => window.__QUELMAR_MOCK__.unhandled), []);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});

describe("the main row's sidebars", () => {
  const widthOf = (page, id) => page.evaluate((i) => document.getElementById(i).getBoundingClientRect().width, id);
  const near = (actual, expected, what) =>
    assert.ok(Math.abs(actual - expected) <= 1.5, `${what}: expected about ${expected}px, got ${actual}px`);

  for (const { width, contexts, namespaces } of [
    { width: 1280, contexts: 1280 * 0.28, namespaces: 1280 * 0.21 },
    { width: 1800, contexts: 420, namespaces: 320 },
  ]) {
    test(`start at a share of a ${width} px window, capped, and the status bar follows them`, async () => {
      const { context, page, problems } = await openPage("/", { width, height: 800 });
      try {
        await page.getByTestId("app-ready").waitFor();
        await page.getByTestId("context-sidebar").waitFor();
        near(await widthOf(page, "kubernetes-context-selector"), contexts, "context sidebar");
        near(await widthOf(page, "kubernetes-namespace-selector"), namespaces, "namespace sidebar");
        await page.waitForFunction(
          (w) => Math.abs(document.querySelector('[data-testid="statusbar-context"]').getBoundingClientRect().width - w) <= 1.5,
          await widthOf(page, "kubernetes-context-selector"),
        );
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    });
  }

  test("the sidebars keep their pixel widths while those fit their shares of the row, give way as it narrows and take them back", async () => {
    const { context, page, problems } = await openPage("/", { width: 1800, height: 800 });
    try {
      await page.getByTestId("context-sidebar").waitFor();
      const ids = ["kubernetes-context-selector", "workbench", "kubernetes-namespace-selector"];
      const row = async () => (await Promise.all(ids.map((id) => widthOf(page, id)))).reduce((a, b) => a + b, 0);
      const resize = async (width) => {
        await page.setViewportSize({ width, height: 800 });
        await page.waitForFunction(
          (w) => Math.abs(document.querySelector('[data-testid="main-row"]').getBoundingClientRect().width - w) < 1,
          width,
        );
      };
      const widthsAre = (contexts, namespaces) =>
        page.waitForFunction(
          ([c, n]) =>
            Math.abs(document.getElementById("kubernetes-context-selector").getBoundingClientRect().width - c) <= 1.5 &&
            Math.abs(document.getElementById("kubernetes-namespace-selector").getBoundingClientRect().width - n) <= 1.5,
          [contexts, namespaces],
        );
      await resize(1600);
      await widthsAre(420, 320);
      await resize(1200);
      const narrow = await row();
      await widthsAre(narrow * 0.28, narrow * 0.21);
      assert.ok((await widthOf(page, "workbench")) > narrow - 420 - 320 + 100, "the workbench gains what the sidebars gave way");
      await resize(1800);
      await widthsAre(420, 320);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});

describe("kubectl edit in the browser", () => {
  test("the hand-off opens an editor over its terminal; Save answers kubectl and returns to the terminal", async () => {
    const { context, page, problems } = await openPage("/");
    try {
      await page.getByTestId("workbench-cell-0").getByTestId("terminal-panel").waitFor();
      const terminalId = await page.evaluate(
        () => document.querySelector('[data-testid="terminal-panel"]').closest("[data-cell-panel]").dataset.cellPanel,
      );
      const original = "apiVersion: v1\nkind: Pod\nmetadata:\n  name: web\n";
      await page.evaluate(
        ([id, text]) =>
          window.__QUELMAR_MOCK__.emit("kubectl-edit-data", {
            editDataFileContent: text,
            editDataFilePath: "/tmp/kubectl-edit-1.yaml",
            pausedTerminalId: id,
          }),
        [terminalId, original],
      );
      const editor = page.getByTestId("workbench-cell-0").getByTestId("kubectl-edit-editor");
      await editor.locator(".monaco-editor .view-line").first().waitFor();
      assert.equal(await page.getByTestId("editor-diff").isDisabled(), true);
      assert.equal(await page.getByTestId("editor-save").isDisabled(), false);

      await editor.locator(".monaco-editor .view-lines").click();
      await page.keyboard.press("Control+End");
      await page.keyboard.type("  labels: {tier: web}");
      await page.getByTestId("editor-diff").click();
      await editor.locator(".monaco-diff-editor").waitFor();
      await shot(page, "kubectl-edit-diff");
      await page.getByTestId("editor-diff").click();
      await shot(page, "kubectl-edit-editor");
      await page.getByTestId("editor-save").click();

      await page.waitForFunction(() => window.__QUELMAR_MOCK__.callsOf("save_or_cancel_edit_in_terminal").length === 1);
      assert.deepEqual(await mockCalls(page, "save_or_cancel_edit_in_terminal"), [
        {
          terminalId,
          editDataFilePath: "/tmp/kubectl-edit-1.yaml",
          editDataFileContent: `${original}  labels: {tier: web}`,
          shouldSaveChanges: true,
        },
      ]);
      await editor.waitFor({ state: "detached" });
      await page.getByTestId("workbench-cell-0").getByTestId("terminal-panel").waitFor();
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
