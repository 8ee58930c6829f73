// The one theme and the option sets of every code-editor view of the page.

import type * as Monaco from "monaco-editor";

type MonacoModule = typeof Monaco;

export const QuelmarTheme = "QuelmarTheme";

/** Defines the page's editor theme and makes it current; defining it again is harmless. */
export function applyQuelmarTheme(monaco: MonacoModule): void {
  monaco.editor.defineTheme(QuelmarTheme, {
    base: "vs-dark",
    inherit: true,
    rules: [
      { token: "type", foreground: "76e4f7" },
      { token: "string", foreground: "a6accd" },
    ],
    colors: {
      "scrollbarSlider.background": "#18212b",
      "scrollbarSlider.hoverBackground": "#18212b",
      "scrollbarSlider.activeBackground": "#18212b",
      "editor.background": "#090d12",
      "minimap.background": "#090d12",
    },
  });
  monaco.editor.setTheme(QuelmarTheme);
}

export const editorBaseOptions = {
  automaticLayout: true,
  minimap: { enabled: false },
  fontFamily: "IBM Plex Mono, monospace",
  fontLigatures: false,
  fontSize: 14,
  wordBasedSuggestions: "off",
  scrollBeyondLastLine: false,
  overviewRulerLanes: 3,
  overviewRulerBorder: false,
  hideCursorInOverviewRuler: true,
  padding: { top: 10, bottom: 10 },
  scrollbar: {
    vertical: "visible",
    horizontal: "visible",
    useShadows: false,
    verticalHasArrows: false,
    horizontalHasArrows: false,
    verticalScrollbarSize: 10,
    horizontalScrollbarSize: 10,
  },
} as const satisfies Monaco.editor.IStandaloneEditorConstructionOptions;

export const diffEditorOptions = {
  ...editorBaseOptions,
  useInlineViewWhenSpaceIsLimited: false,
  renderOverviewRuler: false,
  renderSideBySide: true,
  readOnly: true,
} as const satisfies Monaco.editor.IStandaloneDiffEditorConstructionOptions;

/** Options of a read-only viewer (YAML of an object, pod logs): no edits, also from the page's own keys. */
export function readOnlyViewerOptions(wordWrap: boolean): Monaco.editor.IStandaloneEditorConstructionOptions {
  return { ...editorBaseOptions, readOnly: true, domReadOnly: true, fontSize: 13, wordWrap: wordWrap ? "on" : "off" };
}

/** The word-wrap option a panel's toggle adds to both option sets. */
export function wordWrapOption(on: boolean): { wordWrap: "on" | "off" } {
  return { wordWrap: on ? "on" : "off" };
}
