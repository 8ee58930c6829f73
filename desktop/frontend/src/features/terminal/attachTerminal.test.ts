import { describe, expect, it, vi } from "vitest";
import { MockBridge } from "../../testing/mockBridge";
import { attachTerminal } from "./attachTerminal";

describe("closing a terminal", () => {
  it("lets go of the widget's scrollback, even while something still holds the widget", async () => {
    // jsdom has no media queries; the widget asks one for the pixel ratio.
    vi.stubGlobal("matchMedia", () => ({
      matches: false,
      addListener() {},
      removeListener() {},
      addEventListener() {},
      removeEventListener() {},
    }));
    new MockBridge({ pty_kill: () => null, pty_resize: () => null }).install();
    const host = document.createElement("div");
    document.body.appendChild(host);
    const attached = await attachTerminal(host, "terminal-1", 7, async () => {
      throw new Error("no second terminal here");
    });
    const lines = Array.from({ length: 3000 }, (_, i) => `line-${i}`).join("\r\n");
    await new Promise<void>((resolve) => attached.terminal.write(lines, resolve));
    expect(attached.terminal.buffer.normal.length).toBeGreaterThan(2900);

    attached.cleanup();
    expect(attached.terminal.buffer.normal.length).toBeLessThanOrEqual(attached.terminal.rows);
  });
});
