// The shared code-editor set-up: theme, option sets, font gate, layout, the
// edit and diff views, problems and hints, and the save and find actions.

export { addSaveAction, runFind, swallowSaveKeys } from "./actions";
export { CodeEditor, type CodeEditorProps, type StandaloneEditor } from "./CodeEditor";
export { DiffModelRegistry, DiffView, type DiffEditor, type DiffViewProps } from "./DiffView";
export { FontGate, Spinner, useEditorFontReady } from "./fontGate";
export { useEditorProblems, useProblemHint } from "./hints";
export { observeEditorLayout, useEditorLayout } from "./layout";
export { loadMonaco, onMonacoLoad, type MonacoModule } from "./monaco";
export { applyQuelmarTheme, diffEditorOptions, editorBaseOptions, QuelmarTheme, readOnlyViewerOptions, wordWrapOption } from "./options";
export { isSaveChord, problemHintText, problemsFromMarkers, type EditorProblem } from "./problems";
