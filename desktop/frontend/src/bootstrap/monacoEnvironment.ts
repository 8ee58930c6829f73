// Chooses the code-editor widget's background worker by language. Every
// worker script is one of the page's own assets.

import EditorWorker from "monaco-editor/editor/editor.worker?worker";
import CssWorker from "monaco-editor/language/css/css.worker?worker";
import HtmlWorker from "monaco-editor/language/html/html.worker?worker";
import JsonWorker from "monaco-editor/language/json/json.worker?worker";
import TsWorker from "monaco-editor/language/typescript/ts.worker?worker";
import YamlWorker from "./yaml.worker?worker";
import { workerKindFor, type WorkerKind } from "./workerKinds";

const workers: Record<WorkerKind, new () => Worker> = {
  json: JsonWorker,
  css: CssWorker,
  html: HtmlWorker,
  typescript: TsWorker,
  yaml: YamlWorker,
  editor: EditorWorker,
};

export function installMonacoEnvironment(): void {
  (self as unknown as { MonacoEnvironment: unknown }).MonacoEnvironment = {
    getWorker: (_workerId: string, label: string) => new workers[workerKindFor(label)](),
  };
}
