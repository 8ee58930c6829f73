// Keys and actions that editor panels add to their views.

import type * as Monaco from "monaco-editor";
import type { MonacoModule } from "./monaco";
import { isSaveChord } from "./problems";

type Editor = Monaco.editor.ICodeEditor;

/** "Save and apply" on Ctrl+S, running the panel's save. */
export function addSaveAction(monaco: MonacoModule, editor: Monaco.editor.IStandaloneCodeEditor, save: () => void): Monaco.IDisposable {
  return editor.addAction({
    id: "quelmar.save",
    label: "Save and apply",
    keybindings: [monaco.KeyMod.CtrlCmd | monaco.KeyCode.KeyS],
    run: () => save(),
  });
}

/** Swallows Ctrl+S and Meta+S (without Shift or Alt) so neither the editor nor the webview acts on them. */
export function swallowSaveKeys(editor: Editor): Monaco.IDisposable {
  return editor.onKeyDown((e) => {
    if (isSaveChord(e.browserEvent)) {
      e.preventDefault();
      e.stopPropagation();
    }
  });
}

/** Focuses the view and opens its find widget. */
export function runFind(editor: Editor): void {
  editor.focus();
  void editor.getAction("actions.find")?.run();
}
