// Installs the mock bridge in a plain browser, before the page's own entry
// runs. The scenario comes from the query string (`?scenario=firstRun`); the
// bridge stays reachable as `window.__QUELMAR_MOCK__` for the browser tests.

import { MockBridge } from "./mockBridge";
import { browserScenarios } from "./scenarios";

declare global {
  interface Window {
    __QUELMAR_MOCK__?: MockBridge;
  }
}

const name = new URLSearchParams(window.location.search).get("scenario") ?? "healthy";
const scenario = browserScenarios[name] ?? browserScenarios.healthy;
window.__QUELMAR_MOCK__ = new MockBridge(scenario()).install(window);
