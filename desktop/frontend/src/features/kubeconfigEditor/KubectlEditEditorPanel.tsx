// The editor panel that a terminal's `kubectl edit` opens: the YAML kubectl
// handed over, a diff against it, Save (or Ctrl+S) and Cancel back to the
// waiting kubectl.

import { Columns2, Search, WrapText } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { PanelType } from "../../shared/panel";
import { useAppStore } from "../../store/appStore";
import {
  addSaveAction,
  CodeEditor,
  DiffView,
  editorBaseOptions,
  onMonacoLoad,
  diffEditorOptions,
  runFind,
  useEditorProblems,
  useProblemHint,
  wordWrapOption,
  type DiffEditor,
  type MonacoModule,
  type StandaloneEditor,
} from "../editor";
import type { EditorPanel } from "./panel";
import { cancelKubectlEdit, createSaveKeyGuard, saveKubectlEdit, updateKubectlEditText } from "./kubectlEdit";
import { registerKubeconfigLanguageSupport } from "./languageSupport";
import { ToolbarButton } from "./ToolbarButton";
import "./kubeconfigEditor.css";

// The language support is in place before the page's first editor view is made.
onMonacoLoad(registerKubeconfigLanguageSupport);

export function KubectlEditEditorPanel({ panelId }: { panelId: string }) {
  const panel = useAppStore((s) => s.panels.find((p): p is EditorPanel => p.id === panelId && p.type === PanelType.Editor));
  const [isDiffMode, setDiffMode] = useState(false);
  const [wordWrap, setWordWrap] = useState(false);
  const [mountedFor, setMountedFor] = useState<string | null>(null);
  const [monaco, setMonaco] = useState<MonacoModule | null>(null);
  const [editor, setEditor] = useState<StandaloneEditor | null>(null);
  const [diff, setDiff] = useState<DiffEditor | null>(null);
  const guard = useRef(createSaveKeyGuard()).current;
  const problems = useEditorProblems(monaco, editor, panelId);
  useProblemHint(panelId, mountedFor === panelId, editor, problems, "save and apply");

  const editOptions = useMemo(() => ({ ...editorBaseOptions, ...wordWrapOption(wordWrap) }), [wordWrap]);
  const diffOptions = useMemo(() => ({ ...diffEditorOptions, ...wordWrapOption(wordWrap) }), [wordWrap]);
  const latest = useRef({ editor, isDiffMode });
  latest.current = { editor, isDiffMode };
  useEffect(() => () => setMountedFor(null), []);

  if (!panel) return null;
  const text = panel.terminalKubectlEditData.editDataFileContent ?? "";

  const currentText = () => latest.current.editor?.getValue() ?? text;
  const save = () => {
    setDiffMode(false);
    return saveKubectlEdit(panelId, currentText());
  };
  const saveKey = () => guard(panelId, save);

  const mountEditor = (ed: StandaloneEditor, m: MonacoModule) => {
    registerKubeconfigLanguageSupport(m);
    setMonaco(m);
    setEditor(ed);
    setMountedFor(panelId);
    const subs = [ed.onDidChangeModelContent(() => updateKubectlEditText(panelId, ed.getValue())), addSaveAction(m, ed, saveKey)];
    requestAnimationFrame(() => ed.layout());
    ed.onDidDispose(() => {
      subs.forEach((s) => s.dispose());
      setEditor(null);
    });
  };

  const mountDiff = (d: DiffEditor, m: MonacoModule) => {
    addSaveAction(m, d.getModifiedEditor(), saveKey);
    setDiff(d);
  };

  const search = () => {
    const view = isDiffMode ? diff?.getModifiedEditor() : editor;
    if (view) runFind(view);
  };

  return (
    <div className="kce-panel" data-testid="kubectl-edit-editor">
      <div className="kce-toolbar">
        <span className="kce-spacer" />
        <ToolbarButton testId="editor-search" label="open-search" title="Search in resource (Ctrl+F)" onClick={search}>
          <Search size={14} />
        </ToolbarButton>
        <ToolbarButton
          testId="editor-diff"
          label="toggle-diff-mode"
          pressed={isDiffMode}
          title={isDiffMode ? "Back to edit view" : "Show diff against the original resource"}
          disabled={!isDiffMode && text === panel.originalContent}
          onClick={() => setDiffMode(!isDiffMode)}
        >
          <Columns2 size={14} />
        </ToolbarButton>
        <ToolbarButton
          testId="editor-wrap"
          label="toggle-word-wrap"
          pressed={wordWrap}
          title={wordWrap ? "Disable word wrap" : "Enable word wrap"}
          onClick={() => setWordWrap(!wordWrap)}
        >
          <WrapText size={14} />
        </ToolbarButton>
      </div>
      <div className="kce-body">
        <div className="kce-view" style={{ display: isDiffMode ? "none" : "flex" }}>
          <CodeEditor
            key={panelId}
            value={undefined}
            language="yaml"
            options={editOptions}
            onMount={(ed, m) => {
              ed.setValue(text);
              mountEditor(ed, m);
            }}
            testId="kubectl-edit-view"
          />
        </div>
        {isDiffMode && (
          <div className="kce-view">
            <DiffView original={panel.originalContent ?? ""} modified={text} language="yaml" options={diffOptions} onMount={mountDiff} />
          </div>
        )}
      </div>
      <div className="kce-footer">
        <button type="button" className="small-button" data-testid="editor-cancel" onClick={() => void cancelKubectlEdit(panelId)}>
          Cancel
        </button>
        <button
          type="button"
          className="small-button primary"
          data-testid="editor-save"
          disabled={mountedFor !== panelId}
          onClick={() => void save()}
        >
          Save
        </button>
      </div>
    </div>
  );
}
