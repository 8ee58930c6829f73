// monaco-yaml creates its worker with the editor's older worker options
// ({moduleId, label, createData}); the editor's public createWebWorker now
// takes the Worker itself. This adapter starts the worker that the page's
// MonacoEnvironment gives for the label and hands it over with its create data.

import type * as Monaco from "monaco-editor";
import { configureMonacoYaml, type MonacoYaml, type MonacoYamlOptions } from "monaco-yaml";

interface LegacyWorkerOptions {
  moduleId?: string;
  label?: string;
  createData?: unknown;
  host?: Record<string, (...args: unknown[]) => unknown>;
  keepIdleModels?: boolean;
}

type MonacoModule = typeof Monaco;

function startWorker(label: string, createData: unknown): Worker {
  const env = (globalThis as unknown as { MonacoEnvironment?: { getWorker?: (id: string, label: string) => Worker } }).MonacoEnvironment;
  if (!env?.getWorker) throw new Error(`No worker is configured for ${label}`);
  const worker = env.getWorker("workerMain.js", label);
  // The first message starts the worker's host side; the second carries the create data.
  worker.postMessage("ignore");
  worker.postMessage(createData);
  return worker;
}

export function configureYamlLanguage(monaco: MonacoModule, options: MonacoYamlOptions): MonacoYaml {
  const createWebWorker = (opts: LegacyWorkerOptions) =>
    monaco.editor.createWebWorker({
      worker: startWorker(opts.label ?? "yaml", opts.createData),
      host: opts.host,
      keepIdleModels: opts.keepIdleModels,
    });
  const adapted = { ...monaco, editor: { ...monaco.editor, createWebWorker } } as unknown as MonacoModule;
  return configureMonacoYaml(adapted, options);
}
