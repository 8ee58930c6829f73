// Loads the code editor with the YAML language service and a JSON schema,
// and the terminal widget, then reports what they did on `window.__PROBE__`.

import * as monaco from "monaco-editor";
import { Terminal } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import "@xterm/xterm/css/xterm.css";
import { installMonacoEnvironment } from "../src/bootstrap/monacoEnvironment";
import { configureYamlLanguage } from "../src/bootstrap/monacoYamlCompat";

interface ProbeResult {
  done: boolean;
  yamlMarkers?: string[];
  tokenClasses?: number;
  terminalLine?: string;
  terminalOutput?: string;
  error?: string;
}

const result: ProbeResult = { done: false };
(window as unknown as { __PROBE__: ProbeResult }).__PROBE__ = result;

async function probeEditor(): Promise<void> {
  installMonacoEnvironment();
  configureYamlLanguage(monaco, {
    enableSchemaRequest: false,
    schemas: [
      {
        uri: "quelmar://schemas/probe.json",
        fileMatch: ["**/probe.yaml"],
        schema: {
          type: "object",
          properties: { kind: { type: "string", enum: ["Config"] } },
          required: ["kind"],
        },
      },
    ],
  });
  const model = monaco.editor.createModel("kind: 42\n", "yaml", monaco.Uri.parse("file:///probe.yaml"));
  const editor = monaco.editor.create(document.getElementById("editor")!, { model, theme: "vs-dark" });
  const markers = await new Promise<monaco.editor.IMarker[]>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no YAML diagnostics within 15 s")), 15_000);
    const sub = monaco.editor.onDidChangeMarkers(() => {
      const found = monaco.editor.getModelMarkers({ resource: model.uri });
      if (found.length > 0) {
        clearTimeout(timer);
        sub.dispose();
        resolve(found);
      }
    });
  });
  result.yamlMarkers = markers.map((m) => m.message);
  // Colourised tokens show the tokenizer ran.
  await new Promise((r) => setTimeout(r, 200));
  result.tokenClasses = document.querySelectorAll("#editor .view-line span span[class^='mtk']").length;
  editor.dispose();
}

async function probeTerminal(): Promise<void> {
  const term = new Terminal({ cols: 60, rows: 8, allowProposedApi: true });
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.open(document.getElementById("terminal")!);
  fit.fit();
  let output = "";
  term.onData((d) => (output += d));
  await new Promise<void>((resolve) => term.write("hello \x1b[1;32mquelmar\x1b[0m\r\n", () => resolve()));
  result.terminalLine = term.buffer.active.getLine(0)?.translateToString(true) ?? "";
  term.input("typed", true);
  result.terminalOutput = output;
  term.dispose();
}

Promise.all([probeEditor(), probeTerminal()]).then(
  () => (result.done = true),
  (err: unknown) => {
    result.error = err instanceof Error ? `${err.message}\n${err.stack}` : String(err);
    result.done = true;
  },
);
