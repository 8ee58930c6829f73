// The read-only log viewer: it turns each new list of lines into the
// smallest edit (drop the oldest, append the newest) and follows the end only
// while the user has not scrolled away from it.

import { useEffect, useMemo, useRef, useState } from "react";
import { CodeEditor, type StandaloneEditor } from "../editor/CodeEditor";
import { readOnlyViewerOptions } from "../editor/options";
import { logEdit } from "./logPlan";

function atEnd(editor: StandaloneEditor): boolean {
  const model = editor.getModel();
  const ranges = editor.getVisibleRanges();
  if (!model || !ranges.length) return true;
  return ranges[ranges.length - 1].endLineNumber >= model.getLineCount();
}

/** Applies the change from `old` to `next` to the editor's text. */
export function applyLogLines(editor: StandaloneEditor, old: readonly string[], next: readonly string[]): void {
  const model = editor.getModel();
  if (!model) return;
  const edit = logEdit(old, next);
  if (edit.kind === "none") return;
  const wasAtEnd = atEnd(editor);
  if (edit.kind === "replace") {
    model.setValue(next.join("\n"));
    editor.revealLine(model.getLineCount());
    return;
  }
  const edits: { range: { startLineNumber: number; startColumn: number; endLineNumber: number; endColumn: number }; text: string }[] = [];
  if (edit.append.length) {
    const last = model.getLineCount();
    const col = model.getLineMaxColumn(last);
    edits.push({ range: { startLineNumber: last, startColumn: col, endLineNumber: last, endColumn: col }, text: "\n" + edit.append.join("\n") });
  }
  if (edit.drop) edits.push({ range: { startLineNumber: 1, startColumn: 1, endLineNumber: edit.drop + 1, endColumn: 1 }, text: "" });
  model.applyEdits(edits);
  if (wasAtEnd) editor.revealLine(model.getLineCount());
}

export function LogViewer({ lines, wrap }: { lines: readonly string[]; wrap: boolean }) {
  const [editor, setEditor] = useState<StandaloneEditor | null>(null);
  const shown = useRef<readonly string[]>([]);
  const options = useMemo(() => readOnlyViewerOptions(wrap), [wrap]);
  useEffect(() => {
    if (!editor) return;
    applyLogLines(editor, shown.current, lines);
    shown.current = lines;
  }, [editor, lines]);
  return (
    <CodeEditor
      language="plaintext"
      options={options}
      testId="logs-viewer"
      onMount={(ed) => {
        shown.current = [];
        setEditor(ed);
      }}
    />
  );
}
