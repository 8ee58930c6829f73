// A read-only side-by-side diff. It keeps its current models when its texts
// change, and disposes every model it has shown once its modified side goes.

import type * as Monaco from "monaco-editor";
import { useEffect, useRef, useState } from "react";
import "./editor.css";
import { FontGate, Spinner } from "./fontGate";
import { useEditorLayout } from "./layout";
import { loadMonaco, type MonacoModule } from "./monaco";
import { applyQuelmarTheme, diffEditorOptions, QuelmarTheme } from "./options";

export type DiffEditor = Monaco.editor.IStandaloneDiffEditor;

interface Disposable {
  dispose(): void;
  isDisposed(): boolean;
}

/** Remembers every model pair a diff view showed and disposes them all later. */
export class DiffModelRegistry {
  private models: Disposable[] = [];

  remember(...models: Disposable[]): void {
    for (const m of models) if (!this.models.includes(m)) this.models.push(m);
  }

  /** On a zero-delay timer, so the view has let go of them first. */
  disposeSoon(): void {
    const models = this.models.splice(0);
    setTimeout(() => {
      for (const m of models) if (!m.isDisposed()) m.dispose();
    }, 0);
  }
}

export interface DiffViewProps {
  original: string;
  modified: string;
  language: string;
  /** Added to diffEditorOptions, e.g. the panel's word wrap. */
  options?: Monaco.editor.IDiffEditorOptions;
  onMount?: (editor: DiffEditor, monaco: MonacoModule) => void;
  testId?: string;
}

function DiffHost({ original, modified, language, options, onMount, testId }: DiffViewProps) {
  const [monaco, setMonaco] = useState<MonacoModule | null>(null);
  const hostRef = useRef<HTMLDivElement | null>(null);
  const [editor, setEditor] = useState<DiffEditor | null>(null);
  const latest = useRef({ original, modified, options, onMount });
  latest.current = { original, modified, options, onMount };

  useEffect(() => {
    let live = true;
    loadMonaco().then((m) => live && setMonaco(m), (err: unknown) => console.error("Failed to load the code editor:", err));
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    const host = hostRef.current;
    if (!monaco || !host) return;
    applyQuelmarTheme(monaco);
    const registry = new DiffModelRegistry();
    const cur = latest.current;
    const ed = monaco.editor.createDiffEditor(host, { ...diffEditorOptions, ...cur.options, theme: QuelmarTheme });
    const o = monaco.editor.createModel(cur.original, language);
    const m = monaco.editor.createModel(cur.modified, language);
    registry.remember(o, m);
    ed.setModel({ original: o, modified: m });
    const sub = m.onWillDispose(() => registry.disposeSoon());
    const parent = host.parentElement;
    const frame = requestAnimationFrame(() => {
      if (parent) ed.layout({ width: parent.clientWidth, height: parent.clientHeight });
    });
    setEditor(ed);
    cur.onMount?.(ed, monaco);
    return () => {
      cancelAnimationFrame(frame);
      sub.dispose();
      setEditor(null);
      ed.dispose();
      registry.disposeSoon();
    };
  }, [monaco, language]);

  useEffect(() => {
    const model = editor?.getModel();
    if (!model) return;
    if (model.original.getValue() !== original) model.original.setValue(original);
    if (model.modified.getValue() !== modified) model.modified.setValue(modified);
  }, [editor, original, modified]);

  useEffect(() => {
    if (options) editor?.updateOptions(options);
  }, [editor, options]);

  useEditorLayout(hostRef.current?.parentElement ?? null, editor, true);

  if (!monaco) return <Spinner />;
  return <div ref={hostRef} className="code-editor" data-testid={testId} />;
}

export function DiffView(props: DiffViewProps) {
  return (
    <div className="code-editor-parent">
      <FontGate>
        <DiffHost {...props} />
      </FontGate>
    </div>
  );
}
