// Problems of a mounted editor, and the panel's status-bar hint that follows the cursor.

import type * as Monaco from "monaco-editor";
import { useEffect, useState } from "react";
import { getAppState } from "../../store/appStore";
import type { MonacoModule } from "./monaco";
import { problemHintText, problemsFromMarkers, type EditorProblem } from "./problems";

type Editor = Monaco.editor.ICodeEditor;

/** The editor's problems, recomputed on marker changes and when editor or model key change. */
export function useEditorProblems(monaco: MonacoModule | null, editor: Editor | null, modelKey: string): EditorProblem[] {
  const [problems, setProblems] = useState<EditorProblem[]>([]);
  useEffect(() => {
    if (!monaco || !editor) {
      setProblems([]);
      return;
    }
    const read = () => {
      const model = editor.getModel();
      setProblems(model && !model.isDisposed() ? problemsFromMarkers(monaco.editor.getModelMarkers({ resource: model.uri })) : []);
    };
    read();
    const markers = monaco.editor.onDidChangeMarkers(read);
    const models = editor.onDidChangeModel(read);
    return () => {
      markers.dispose();
      models.dispose();
    };
  }, [monaco, editor, modelKey]);
  return problems;
}

/** While `active`, reports the cursor line's problem (or the idle text) as the panel's hint. */
export function useProblemHint(
  panelId: string,
  active: boolean,
  editor: Editor | null,
  problems: readonly EditorProblem[],
  action: string | null,
): void {
  useEffect(() => {
    const setHint = (text: string) => getAppState().setPanelHint(panelId, text);
    if (!active || !editor) {
      setHint("");
      return;
    }
    const show = () => setHint(problemHintText(problems, editor.getPosition()?.lineNumber ?? 1, action));
    show();
    const sub = editor.onDidChangeCursorPosition(show);
    return () => {
      sub.dispose();
      setHint("");
    };
  }, [panelId, active, editor, problems, action]);
}
