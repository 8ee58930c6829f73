import { describe, expect, it, vi } from "vitest";
import { MockBridge } from "../../testing/mockBridge";
import { attachTerminal } from "./attachTerminal";

async function attachedTerminal(bridge = new MockBridge({ pty_kill: () => null, pty_resize: () => null })) {
  // jsdom has no media queries; the widget asks one for the pixel ratio.
  vi.stubGlobal("matchMedia", () => ({
    matches: false,
    addListener() {},
    removeListener() {},
    addEventListener() {},
    removeEventListener() {},
  }));
  bridge.install();
  const host = document.createElement("div");
  document.body.appendChild(host);
  // jsdom has no WebGL: the terminal says so and draws with its DOM renderer.
  const warned = vi.spyOn(console, "warn").mockImplementation(() => {});
  const attached = await attachTerminal(host, "terminal-1", 7, async () => {
    throw new Error("no second terminal here");
  });
  expect(warned).toHaveBeenCalledWith("The terminal draws without its GPU renderer:", expect.any(Error));
  return attached;
}

describe("the terminal's scroll bar", () => {
  it("shows once the session's output has scrolled past the screen, and goes when a resize leaves nothing to scroll", async () => {
    const bridge = new MockBridge({ pty_kill: () => null, pty_resize: () => null, pty_set_output_paused: () => null });
    const terminal = await attachedTerminal(bridge);
    const element = terminal.terminal.element!;
    // Once the widget has parsed everything handed over (its write-parsed event ends that).
    const parsed = () =>
      new Promise<void>((resolve) => {
        const done = terminal.terminal.onWriteParsed(() => {
          done.dispose();
          resolve();
        });
        terminal.terminal.write("");
      });
    const output = async (text: string) => {
      bridge.emit("pty-data-7", { data: [...new TextEncoder().encode(text)] });
      await new Promise<void>((resolve) => queueMicrotask(resolve));
      await parsed();
    };
    const rows = terminal.terminal.rows;

    await output("one line\r\n".repeat(rows - 1));
    expect(element.classList.contains("has-scrollable-content")).toBe(false);
    await output("the line that scrolls\r\n");
    expect(element.classList.contains("has-scrollable-content")).toBe(true);

    terminal.terminal.resize(terminal.terminal.cols, rows + 5);
    expect(element.classList.contains("has-scrollable-content")).toBe(false);
    terminal.cleanup();
  });
});

describe("closing a terminal", () => {
  it("lets go of the widget's scrollback, even while something still holds the widget", async () => {
    const attached = await attachedTerminal();
    const lines = Array.from({ length: 3000 }, (_, i) => `line-${i}`).join("\r\n");
    await new Promise<void>((resolve) => attached.terminal.write(lines, resolve));
    expect(attached.terminal.buffer.normal.length).toBeGreaterThan(2900);

    attached.cleanup();
    expect(attached.terminal.buffer.normal.length).toBeLessThanOrEqual(attached.terminal.rows);
  });
});
