// Loads the code-editor widget from the page's own assets, once, on the first
// view that needs it, so the page starts without it.

import type * as Monaco from "monaco-editor";

export type MonacoModule = typeof Monaco;

let loading: Promise<MonacoModule> | null = null;
const beforeFirstView: ((monaco: MonacoModule) => void)[] = [];

/** Runs once with the widget before the page's first editor view is made (language support, completion). */
export function onMonacoLoad(setup: (monaco: MonacoModule) => void): void {
  beforeFirstView.push(setup);
}

export function loadMonaco(): Promise<MonacoModule> {
  loading ??= import("monaco-editor").then((m) => {
    const monaco = m as MonacoModule;
    for (const setup of beforeFirstView.splice(0)) setup(monaco);
    return monaco;
  });
  return loading;
}
