import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DiffModelRegistry } from "./DiffView";
import { editorLayoutSettleMs, observeEditorLayout } from "./layout";
import { diffEditorOptions, editorBaseOptions } from "./options";
import { isSaveChord, problemHintText, problemsFromMarkers, type MarkerLike } from "./problems";

const marker = (severity: number, line: number, column: number, message: string): MarkerLike => ({
  severity,
  startLineNumber: line,
  startColumn: column,
  message,
});

describe("editor problems", () => {
  const problems = problemsFromMarkers([
    marker(4, 3, 1, "warning first on line 3"),
    marker(1, 2, 1, "a hint is dropped"),
    marker(8, 3, 9, "error later on line 3"),
    marker(8, 1, 5, "error on line 1"),
    marker(2, 1, 1, "info is dropped"),
  ]);

  it("keeps errors and warnings of every owner, by line then column", () => {
    expect(problems.map((p) => [p.severity, p.lineNumber, p.column])).toEqual([
      ["error", 1, 5],
      ["warning", 3, 1],
      ["error", 3, 9],
    ]);
  });

  it.each([
    { line: 3, action: "save and apply", want: "Ln 3: error later on line 3" },
    { line: 1, action: null, want: "Ln 1: error on line 1" },
    { line: 2, action: "save and apply", want: "Ctrl+S save and apply" },
    { line: 2, action: null, want: "" },
  ])("the hint on line $line with action $action", ({ line, action, want }) => {
    expect(problemHintText(problems, line, action)).toBe(want);
  });

  it.each([
    [{ ctrlKey: true, metaKey: false, shiftKey: false, altKey: false, key: "s" }, true],
    [{ ctrlKey: false, metaKey: true, shiftKey: false, altKey: false, key: "S" }, true],
    [{ ctrlKey: true, metaKey: false, shiftKey: true, altKey: false, key: "S" }, false],
    [{ ctrlKey: true, metaKey: false, shiftKey: false, altKey: true, key: "s" }, false],
    [{ ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, key: "s" }, false],
  ])("save chord %o is %s", (e, want) => {
    expect(isSaveChord(e)).toBe(want);
  });
});

describe("option sets", () => {
  it("diff views are side by side and read-only on top of the base options", () => {
    expect(diffEditorOptions).toMatchObject({ ...editorBaseOptions, renderSideBySide: true, readOnly: true });
    expect(diffEditorOptions.useInlineViewWhenSpaceIsLimited).toBe(false);
  });
});

describe("editor layout", () => {
  let observers: { cb: () => void; disconnected: boolean }[];
  beforeEach(() => {
    vi.useFakeTimers();
    observers = [];
    vi.stubGlobal(
      "ResizeObserver",
      class {
        rec: { cb: () => void; disconnected: boolean };
        constructor(cb: () => void) {
          this.rec = { cb, disconnected: false };
          observers.push(this.rec);
        }
        observe() {}
        disconnect() {
          this.rec.disconnected = true;
        }
      },
    );
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it("lays out only after the size has settled, to the parent's size for a diff view", () => {
    const parent = document.createElement("div");
    Object.defineProperty(parent, "clientWidth", { value: 300 });
    Object.defineProperty(parent, "clientHeight", { value: 200 });
    const view = { layout: vi.fn() };
    const stop = observeEditorLayout(parent, view, true);
    vi.advanceTimersToNextFrame();
    expect(view.layout).toHaveBeenCalledTimes(1);
    for (let i = 0; i < 5; i++) {
      observers[0].cb();
      vi.advanceTimersByTime(editorLayoutSettleMs - 10);
    }
    expect(view.layout).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(10);
    expect(view.layout).toHaveBeenCalledTimes(2);
    expect(view.layout).toHaveBeenLastCalledWith({ width: 300, height: 200 });
    observers[0].cb();
    stop();
    vi.advanceTimersByTime(editorLayoutSettleMs);
    expect(view.layout).toHaveBeenCalledTimes(2);
    expect(observers[0].disconnected).toBe(true);
  });
});

describe("diff models", () => {
  it("disposes every remembered model not yet disposed, after the current task", () => {
    vi.useFakeTimers();
    const model = (disposed = false) => ({ dispose: vi.fn(), isDisposed: () => disposed });
    const a = model();
    const b = model(true);
    const registry = new DiffModelRegistry();
    registry.remember(a, b, a);
    registry.disposeSoon();
    expect(a.dispose).not.toHaveBeenCalled();
    vi.advanceTimersByTime(0);
    expect(a.dispose).toHaveBeenCalledTimes(1);
    expect(b.dispose).not.toHaveBeenCalled();
    vi.useRealTimers();
  });
});
