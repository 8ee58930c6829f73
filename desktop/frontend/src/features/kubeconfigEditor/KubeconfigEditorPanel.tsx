// The kubeconfig editor's view: the file switcher, problem status and view
// toggles, the bars and banner, the edit or diff view, and Cancel, Apply and
// Save with the two "Unsaved Changes" dialogs. The flows are the session's.

import type * as Monaco from "monaco-editor";
import { useEffect, useMemo, useState } from "react";
import { useStore } from "zustand";
import { PanelType } from "../../shared/panel";
import { useAppStore } from "../../store/appStore";
import {
  CodeEditor,
  DiffView,
  editorBaseOptions,
  onMonacoLoad,
  diffEditorOptions,
  swallowSaveKeys,
  useEditorProblems,
  useProblemHint,
  wordWrapOption,
  type MonacoModule,
  type StandaloneEditor,
  type DiffEditor,
} from "../editor";
import { removePanel } from "../workbench/panelOps";
import { canSave, createKubeconfigEditorSession, isDirty, saveTooltip } from "./editorSession";
import { registerKubeconfigLanguageSupport } from "./languageSupport";
import { ConfirmDialog, KubeconfigEditorBars } from "./KubeconfigEditorBars";
import { KubeconfigEditorToolbar } from "./KubeconfigEditorToolbar";
import { fileOptions, modelUriOf, sourceKeyOf, sourceLabelOf, type KubeconfigEditorPanelRecord } from "./panel";
import type { KubeconfigProblem } from "./validation";
import "./kubeconfigEditor.css";

// The language support is in place before the page's first editor view is made.
onMonacoLoad(registerKubeconfigLanguageSupport);

const markerOwner = "quelmar-kubeconfig";

const editorExtras = { tabCompletion: "on", quickSuggestions: { other: "on", comments: "off", strings: "on" } } as const;
export const kubeconfigEditorOptions = {
  ...editorBaseOptions,
  ...editorExtras,
} satisfies Monaco.editor.IStandaloneEditorConstructionOptions;
const kubeconfigDiffOptions = { ...diffEditorOptions, ...editorExtras } satisfies Monaco.editor.IDiffEditorOptions;

function toMarker(monaco: MonacoModule, model: Monaco.editor.ITextModel, p: KubeconfigProblem): Monaco.editor.IMarkerData {
  const start = model.getPositionAt(p.startOffset);
  const end = model.getPositionAt(p.endOffset);
  return {
    message: p.message,
    severity: p.severity === "error" ? monaco.MarkerSeverity.Error : monaco.MarkerSeverity.Warning,
    startLineNumber: start.lineNumber,
    startColumn: start.column,
    endLineNumber: end.lineNumber,
    endColumn: end.column,
  };
}

export function KubeconfigEditorPanel({ panelId }: { panelId: string }) {
  const record = useAppStore((s) =>
    s.panels.find((p): p is KubeconfigEditorPanelRecord => p.id === panelId && p.type === PanelType.KubeconfigEditor),
  );
  const [session] = useState(() => createKubeconfigEditorSession(panelId));
  useEffect(() => session.start(), [session]);
  const st = useStore(session.state);
  const discovered = useAppStore((s) => s.discoveredContexts);
  const customPaths = useAppStore((s) => s.customKubeconfigPaths);
  const pendingCloseId = useAppStore((s) => s.kubeconfigEditorPendingCloseId);
  const options = useMemo(() => fileOptions(discovered, customPaths), [discovered, customPaths]);

  const [monaco, setMonaco] = useState<MonacoModule | null>(null);
  const [editor, setEditor] = useState<StandaloneEditor | null>(null);
  const [diff, setDiff] = useState<DiffEditor | null>(null);
  const sourceKey = record?.sourceKey ?? "";
  const problems = useEditorProblems(monaco, editor, sourceKey);
  useProblemHint(panelId, st.isEditorMounted && st.loaded, editor, problems, null);

  const editOptions = useMemo(() => ({ ...kubeconfigEditorOptions, ...wordWrapOption(st.wordWrap) }), [st.wordWrap]);
  const diffOptions = useMemo(() => ({ ...kubeconfigDiffOptions, ...wordWrapOption(st.wordWrap) }), [st.wordWrap]);

  useEffect(() => {
    const model = editor?.getModel();
    if (!monaco || !model || model.isDisposed()) return;
    if (st.isWsl) model.setEOL(monaco.editor.EndOfLineSequence.LF);
  }, [monaco, editor, st.isWsl, st.loaded]);

  if (!record) return null;
  const dirty = isDirty(st);
  const allowed = canSave(st);
  const tooltip = saveTooltip(st);

  const mountEditor = (ed: StandaloneEditor, m: MonacoModule) => {
    registerKubeconfigLanguageSupport(m);
    const uri = m.Uri.parse(modelUriOf(sourceKeyOf(record.source)));
    m.editor.getModel(uri)?.dispose();
    const placeholder = ed.getModel();
    const model = m.editor.createModel(session.state.getState().editorValue, "yaml", uri);
    ed.setModel(model);
    placeholder?.dispose();
    const subs = [model.onDidChangeContent(() => session.setEditorValue(model.getValue())), swallowSaveKeys(ed)];
    session.attachModels({
      setContent: (text) => {
        if (!model.isDisposed() && model.getValue() !== text) model.setValue(text);
      },
      setMarkers: (list) => {
        if (model.isDisposed()) return false;
        m.editor.setModelMarkers(
          model,
          markerOwner,
          list.map((p) => toMarker(m, model, p)),
        );
        return true;
      },
    });
    setMonaco(m);
    setEditor(ed);
    session.setEditorMounted(true);
    ed.onDidDispose(() => {
      subs.forEach((s) => s.dispose());
      session.attachModels(null);
      session.setEditorMounted(false);
      setEditor(null);
    });
  };

  const mountDiff = (d: DiffEditor) => {
    swallowSaveKeys(d.getOriginalEditor());
    swallowSaveKeys(d.getModifiedEditor());
    setDiff(d);
  };

  const pendingLabel = st.pendingSwitchSource ? sourceLabelOf(record.source) : "this file";

  return (
    <div className="kce-panel" data-testid="kubeconfig-editor">
      <KubeconfigEditorToolbar
        record={record}
        st={st}
        dirty={dirty}
        options={options}
        problems={problems}
        editor={editor}
        diff={diff}
        session={session}
      />
      <KubeconfigEditorBars st={st} session={session} />

      <div className="kce-body">
        {!st.loaded && st.loadError === null && (
          <div className="kce-loading" data-testid="kubeconfig-editor-loading">
            <div className="spinner" />
          </div>
        )}
        {st.loaded && (
          <div className="kce-view" style={{ display: st.isDiffMode ? "none" : "flex" }}>
            <CodeEditor key={sourceKey} language="yaml" options={editOptions} onMount={mountEditor} testId="kubeconfig-editor-view" />
          </div>
        )}
        {st.loaded && st.isDiffMode && (
          <div className="kce-view">
            <DiffView
              original={st.baselineContent ?? ""}
              modified={st.editorValue}
              language="yaml"
              options={diffOptions}
              onMount={mountDiff}
              testId="kubeconfig-editor-diff-view"
            />
          </div>
        )}
      </div>

      <div className="kce-footer">
        <button type="button" className="small-button" data-testid="kubeconfig-editor-cancel" onClick={() => removePanel(panelId)}>
          Cancel
        </button>
        {(
          [
            ["kubeconfig-editor-apply", "Apply", "small-button", () => session.apply()],
            ["kubeconfig-editor-save", "Save", "small-button primary", () => session.saveAndClose()],
          ] as const
        ).map(([testId, text, className, run]) => (
          <button
            key={testId}
            type="button"
            className={className}
            data-testid={testId}
            disabled={!allowed}
            aria-busy={st.isSaving}
            title={tooltip}
            onClick={() => void run()}
          >
            {text}
          </button>
        ))}
      </div>

      <ConfirmDialog
        open={pendingCloseId === panelId}
        text={`${record.source ? sourceLabelOf(record.source) : "This file"} has unsaved changes. Close the editor and discard them?`}
        confirm="Discard changes"
        confirmTestId="kubeconfig-editor-discard"
        onConfirm={() => session.discardAndClose()}
        onKeep={() => session.keepEditingOnClose()}
      />
      <ConfirmDialog
        open={st.pendingSwitchSource !== null}
        text={`Switching files discards the unsaved changes in ${pendingLabel}. Continue?`}
        confirm="Discard and switch"
        onConfirm={() => session.confirmSwitch()}
        onKeep={() => session.cancelSwitch()}
      />
    </div>
  );
}
