import "@testing-library/jest-dom/vitest";
import { cleanup } from "@testing-library/react";
import { afterEach, beforeEach } from "vitest";
import { resetPageForTest } from "./src/testing/page";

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
