import "@testing-library/jest-dom/vitest";
import { cleanup, configure } from "@testing-library/react";
import { afterEach, beforeEach } from "vitest";
import { resetPageForTest } from "./src/testing/page";

// The testing library's waits give up after 1 s by default, which a loaded machine can exceed
// while the state they wait for is still on its way.
configure({ asyncUtilTimeout: 5000 });

// Tests of the build scripts run without a page.
beforeEach(() => {
  if (typeof window !== "undefined") resetPageForTest();
});
afterEach(() => cleanup());

// jsdom has no layout: the split groups only need an observer that never fires.
class NoLayoutResizeObserver {
  observe() {}
  unobserve() {}
  disconnect() {}
}
globalThis.ResizeObserver ??= NoLayoutResizeObserver as unknown as typeof ResizeObserver;

// jsdom draws nothing on a canvas and reports every context asked of one as not implemented;
// answer as a browser without that kind of context does, so the widgets take their fallbacks.
if (typeof HTMLCanvasElement !== "undefined") {
  HTMLCanvasElement.prototype.getContext = (() => null) as typeof HTMLCanvasElement.prototype.getContext;
}
