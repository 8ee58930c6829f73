import { describe, expect, it, vi } from "vitest";
import type { StandaloneEditor } from "../editor/CodeEditor";
import { applyLogLines } from "./LogViewer";

/** A stand-in editor holding lines, with a window of visible lines. */
function fakeEditor(lines: string[], visible: [number, number] | null) {
  let text = lines.slice();
  const model = {
    getLineCount: () => Math.max(1, text.length),
    getLineMaxColumn: (n: number) => (text[n - 1] ?? "").length + 1,
    setValue: vi.fn((v: string) => (text = v.split("\n"))),
    applyEdits: vi.fn((edits: { range: { startLineNumber: number; endLineNumber: number }; text: string }[]) => {
      for (const e of edits) {
        if (e.text === "") text = text.slice(e.range.endLineNumber - 1);
        else text = text.concat(e.text.slice(1).split("\n"));
      }
    }),
  };
  const editor = {
    getModel: () => model,
    getVisibleRanges: () => (visible ? [{ startLineNumber: visible[0], endLineNumber: visible[1] }] : []),
    revealLine: vi.fn(),
  };
  return { editor: editor as unknown as StandaloneEditor, model, text: () => text, reveal: editor.revealLine };
}

describe("log viewer updates", () => {
  it("drops the oldest and appends the newest as edits, following the end", () => {
    const f = fakeEditor(["a", "b", "c"], [1, 3]);
    applyLogLines(f.editor, ["a", "b", "c"], ["b", "c", "d"]);
    expect(f.model.setValue).not.toHaveBeenCalled();
    expect(f.text()).toEqual(["b", "c", "d"]);
    expect(f.reveal).toHaveBeenCalledWith(3);
  });

  it("leaves a user who scrolled up in place, but always shows the end after a full replace", () => {
    const f = fakeEditor(["a", "b", "c"], [1, 2]);
    applyLogLines(f.editor, ["a", "b", "c"], ["a", "b", "c", "d"]);
    expect(f.text()).toEqual(["a", "b", "c", "d"]);
    expect(f.reveal).not.toHaveBeenCalled();
    applyLogLines(f.editor, ["a", "b", "c", "d"], ["x"]);
    expect(f.model.setValue).toHaveBeenCalledWith("x");
    expect(f.reveal).toHaveBeenCalledTimes(1);
  });
});
