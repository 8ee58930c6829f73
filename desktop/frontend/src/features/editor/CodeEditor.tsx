// The page's code-editor view: made once the editor font and the widget are
// loaded, themed with QuelmarTheme, laid out to its parent.

import type * as Monaco from "monaco-editor";
import { useEffect, useRef, useState } from "react";
import "./editor.css";
import { FontGate, Spinner } from "./fontGate";
import { useEditorLayout } from "./layout";
import { loadMonaco, type MonacoModule } from "./monaco";
import { applyQuelmarTheme, QuelmarTheme } from "./options";

export type StandaloneEditor = Monaco.editor.IStandaloneCodeEditor;

export interface CodeEditorProps {
  /** The text shown; when given the view follows it. Leave it out to manage the model in onMount. */
  value?: string;
  language: string;
  options: Monaco.editor.IStandaloneEditorConstructionOptions;
  onMount?: (editor: StandaloneEditor, monaco: MonacoModule) => void;
  testId?: string;
}

function useMonaco(): MonacoModule | null {
  const [monaco, setMonaco] = useState<MonacoModule | null>(null);
  useEffect(() => {
    let live = true;
    loadMonaco().then(
      (m) => live && setMonaco(m),
      (err: unknown) => console.error("Failed to load the code editor:", err),
    );
    return () => {
      live = false;
    };
  }, []);
  return monaco;
}

function EditorHost({ value, language, options, onMount, testId }: CodeEditorProps) {
  const monaco = useMonaco();
  const hostRef = useRef<HTMLDivElement | null>(null);
  const [editor, setEditor] = useState<StandaloneEditor | null>(null);
  const latest = useRef({ value, options, onMount });
  latest.current = { value, options, onMount };

  useEffect(() => {
    const host = hostRef.current;
    if (!monaco || !host) return;
    applyQuelmarTheme(monaco);
    const { value: initial, options: opts, onMount: mounted } = latest.current;
    const ed = monaco.editor.create(host, { ...opts, theme: QuelmarTheme, language, value: initial ?? "" });
    const parent = host.parentElement;
    const frame = requestAnimationFrame(() => {
      if (parent) ed.layout({ width: parent.clientWidth, height: parent.clientHeight });
    });
    setEditor(ed);
    mounted?.(ed, monaco);
    return () => {
      cancelAnimationFrame(frame);
      setEditor(null);
      ed.getModel()?.dispose();
      ed.dispose();
    };
  }, [monaco, language]);

  useEffect(() => {
    if (editor && value !== undefined && editor.getValue() !== value) editor.setValue(value);
  }, [editor, value]);

  useEffect(() => {
    editor?.updateOptions(options);
  }, [editor, options]);

  useEditorLayout(hostRef.current?.parentElement ?? null, editor, false);

  if (!monaco) return <Spinner />;
  return <div ref={hostRef} className="code-editor" data-testid={testId} />;
}

export function CodeEditor(props: CodeEditorProps) {
  return (
    <div className="code-editor-parent">
      <FontGate>
        <EditorHost {...props} />
      </FontGate>
    </div>
  );
}
