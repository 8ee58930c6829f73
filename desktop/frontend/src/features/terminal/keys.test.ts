import { Terminal } from "@xterm/xterm";
import { beforeEach, describe, expect, it } from "vitest";
import { appStore, getAppState } from "../../store/appStore";
import { MockBridge } from "../../testing/mockBridge";
import type { BufferLike } from "./completion";
import { handleTerminalKey, type TerminalKeyContext } from "./keys";

interface Combo {
  key: string;
  ctrl?: boolean;
  meta?: boolean;
  alt?: boolean;
  shift?: boolean;
  type?: string;
}

function keyEvent(c: Combo) {
  const e = {
    type: c.type ?? "keydown",
    key: c.key,
    ctrlKey: !!c.ctrl,
    metaKey: !!c.meta,
    altKey: !!c.alt,
    shiftKey: !!c.shift,
    cancelled: false,
    preventDefault() {
      e.cancelled = true;
    },
    stopPropagation() {},
  };
  return e;
}

describe("terminal keys", () => {
  let done: string[];
  let bridge: MockBridge;

  beforeEach(() => {
    bridge = new MockBridge({ kubectl_get_completions: () => ({ items: [], directive: 0, needsFileCompletion: false }) }).install();
    appStore.setState({ enableKubectlAutocomplete: true, enableKubectlAlias: true });
    done = [];
  });

  async function context(line: string, selection: string): Promise<TerminalKeyContext> {
    const term = new Terminal({ cols: 40, rows: 5, allowProposedApi: true });
    await new Promise<void>((r) => term.write(line, r));
    return {
      terminalId: "t1",
      completion: {
        terminalId: "t1",
        shell: "posix",
        buffer: term.buffer.active as BufferLike,
        write: (d) => done.push(`write ${JSON.stringify(d)}`),
        cursorRect: () => null,
      },
      selection: () => selection,
      selectAll: () => done.push("selectAll"),
      copy: (text) => done.push(`copy ${text}`),
      paste: () => done.push("paste"),
    };
  }

  it.each([
    // the widget handles it
    { name: "a plain letter", combo: { key: "c" }, widget: true, did: [] },
    { name: "Ctrl+C without a selection reaches the shell", combo: { key: "c", ctrl: true }, widget: true, did: [] },
    { name: "Ctrl+Alt+C", combo: { key: "c", ctrl: true, alt: true }, selection: "x", widget: true, did: [] },
    { name: "Shift+Meta+V", combo: { key: "v", meta: true, shift: true }, widget: true, did: [] },
    { name: "Ctrl+V key up", combo: { key: "v", ctrl: true, type: "keyup" }, widget: true, did: [] },
    { name: "Tab on a line that is no kubectl command", combo: { key: "Tab" }, line: "$ cat fi", widget: true, did: [] },
    { name: "Shift+Tab on a kubectl line", combo: { key: "Tab", shift: true }, line: "$ kubectl get po", widget: true, did: [] },
    // the terminal takes it
    { name: "Ctrl+C with a selection copies it", combo: { key: "c", ctrl: true }, selection: "pod-1", widget: false, did: ["copy pod-1"] },
    { name: "Meta+C with a selection copies it", combo: { key: "c", meta: true }, selection: "pod-1", widget: false, did: ["copy pod-1"] },
    { name: "Ctrl+Shift+C without a selection", combo: { key: "C", ctrl: true, shift: true }, widget: false, did: [] },
    { name: "Ctrl+Shift+V pastes", combo: { key: "V", ctrl: true, shift: true }, widget: false, did: ["paste"] },
    { name: "Ctrl+V pastes", combo: { key: "v", ctrl: true }, widget: false, did: ["paste"] },
    { name: "Ctrl+A selects all", combo: { key: "a", ctrl: true }, widget: false, did: ["selectAll"] },
    { name: "Ctrl+F opens the find bar", combo: { key: "f", ctrl: true }, widget: false, did: [], search: "t1" },
    { name: "Tab on a kubectl line", combo: { key: "Tab" }, line: "$ kubectl get po", widget: false, did: [], asks: 1 },
  ])("$name", async ({ combo, selection, line, widget, did, search, asks }) => {
    const e = keyEvent(combo);
    expect(handleTerminalKey(e, await context(line ?? "$ ", selection ?? ""))).toBe(widget);
    expect(e.cancelled).toBe(!widget);
    expect(done).toEqual(did);
    expect(getAppState().terminalSearchOpenId).toBe(search ?? null);
    expect(bridge.callsOf("kubectl_get_completions")).toHaveLength(asks ?? 0);
  });

  it("never takes Tab while completion is switched off", async () => {
    appStore.setState({ enableKubectlAutocomplete: false });
    expect(handleTerminalKey(keyEvent({ key: "Tab" }), await context("$ kubectl get po", ""))).toBe(true);
    expect(bridge.callsOf("kubectl_get_completions")).toEqual([]);
  });
});
