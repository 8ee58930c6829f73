// The kubeconfig editor's view: the file switcher, problem status and view
// toggles, the bars and banner, the edit or diff view, and Cancel, Apply and
// Save with the two "Unsaved Changes" dialogs. The flows are the session's.

import type * as Monaco from "monaco-editor";
import { AlertDialog, DropdownMenu } from "radix-ui";
import { Check, ChevronDown, ChevronUp, Columns2, Search, WrapText } from "lucide-react";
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
  runFind,
  swallowSaveKeys,
  useEditorProblems,
  useProblemHint,
  wordWrapOption,
  type EditorProblem,
  type MonacoModule,
  type StandaloneEditor,
  type DiffEditor,
} from "../editor";
import { removePanel } from "../workbench/panelOps";
import { canSave, createKubeconfigEditorSession, isDirty, overwrittenText, saveTooltip } from "./editorSession";
import { registerKubeconfigLanguageSupport } from "./languageSupport";
import { fileOptions, modelUriOf, sourceKeyOf, sourceLabelOf, type KubeconfigEditorPanelRecord } from "./panel";
import type { KubeconfigProblem } from "./validation";
import { ToolbarButton } from "./ToolbarButton";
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

/** The problem after (or before) the cursor, wrapping around. */
export function nextProblem(problems: readonly EditorProblem[], line: number, column: number, forward: boolean): EditorProblem | null {
  if (problems.length === 0) return null;
  const after = (p: EditorProblem) => p.lineNumber > line || (p.lineNumber === line && p.column > column);
  const before = (p: EditorProblem) => p.lineNumber < line || (p.lineNumber === line && p.column < column);
  if (forward) return problems.find(after) ?? problems[0];
  return [...problems].reverse().find(before) ?? problems[problems.length - 1];
}

function SourceLabel({ record, dirty }: { record: KubeconfigEditorPanelRecord; dirty: boolean }) {
  return (
    <>
      {record.source.type === "wsl" && <span className="badge">WSL</span>}
      <span className="mono">{sourceLabelOf(record.source)}</span>
      {dirty ? " *" : ""}
    </>
  );
}

function ConfirmDialog(props: {
  open: boolean;
  text: string;
  confirm: string;
  confirmTestId?: string;
  onConfirm: () => void;
  onKeep: () => void;
}) {
  return (
    <AlertDialog.Root open={props.open} onOpenChange={(open) => !open && props.onKeep()}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className="kce-dialog-overlay" />
        <AlertDialog.Content className="kce-dialog" onEscapeKeyDown={() => props.onKeep()}>
          <AlertDialog.Title className="kce-dialog-title">Unsaved Changes</AlertDialog.Title>
          <AlertDialog.Description className="kce-dialog-text">{props.text}</AlertDialog.Description>
          <div className="kce-dialog-buttons">
            <AlertDialog.Action className="small-button kce-danger" data-testid={props.confirmTestId} onClick={props.onConfirm}>
              {props.confirm}
            </AlertDialog.Action>
            <AlertDialog.Cancel className="small-button" autoFocus onClick={props.onKeep}>
              Keep editing
            </AlertDialog.Cancel>
          </div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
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
  const errors = problems.filter((p) => p.severity === "error").length;
  const warnings = problems.length - errors;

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

  const goToProblem = (forward: boolean) => {
    if (!editor) return;
    const pos = editor.getPosition() ?? { lineNumber: 1, column: 1 };
    const target = nextProblem(problems, pos.lineNumber, pos.column, forward);
    if (!target) return;
    editor.setPosition({ lineNumber: target.lineNumber, column: target.column });
    editor.revealPositionInCenter({ lineNumber: target.lineNumber, column: target.column });
    editor.focus();
  };

  const search = () => {
    const view = st.isDiffMode ? diff?.getModifiedEditor() : editor;
    if (view) runFind(view);
  };

  const pendingLabel = st.pendingSwitchSource ? sourceLabelOf(record.source) : "this file";

  return (
    <div className="kce-panel" data-testid="kubeconfig-editor">
      <div className="kce-toolbar">
        <span className="kce-label">File:</span>
        <DropdownMenu.Root modal={false}>
          <DropdownMenu.Trigger className="select-button kce-switcher" data-testid="kubeconfig-editor-file-switcher">
            <SourceLabel record={record} dirty={dirty} />
            <ChevronDown size={14} />
          </DropdownMenu.Trigger>
          <DropdownMenu.Portal>
            <DropdownMenu.Content className="menu kce-file-menu" align="start" sideOffset={4}>
              {options.map((source) => (
                <DropdownMenu.Item
                  key={sourceKeyOf(source)}
                  className="menu-item"
                  data-testid="kubeconfig-editor-file-option"
                  onSelect={() => session.chooseSource(source)}
                >
                  {source.type === "wsl" && <span className="badge">WSL</span>}
                  <span className="mono">{sourceLabelOf(source)}</span>
                </DropdownMenu.Item>
              ))}
            </DropdownMenu.Content>
          </DropdownMenu.Portal>
        </DropdownMenu.Root>
        <span className="kce-spacer" />
        {st.isEditorMounted && st.loaded && (
          <span className="kce-status" data-testid="editor-marker-status">
            {problems.length === 0 ? (
              <span data-testid="editor-marker-clean" title="No problems" className="kce-clean">
                <Check size={14} />
              </span>
            ) : (
              <>
                {errors > 0 && (
                  <span data-testid="editor-marker-errors" className="kce-errors">
                    {errors}
                  </span>
                )}
                {warnings > 0 && (
                  <span data-testid="editor-marker-warnings" className="kce-warnings">
                    {warnings}
                  </span>
                )}
                <button
                  type="button"
                  className="strip-button"
                  title="Previous problem"
                  aria-label="previous-problem"
                  onClick={() => goToProblem(false)}
                >
                  <ChevronUp size={14} />
                </button>
                <button
                  type="button"
                  className="strip-button"
                  title="Next problem"
                  aria-label="next-problem"
                  onClick={() => goToProblem(true)}
                >
                  <ChevronDown size={14} />
                </button>
              </>
            )}
          </span>
        )}
        <ToolbarButton
          testId="kubeconfig-editor-search"
          label="open-search"
          title="Search in file (Ctrl+F)"
          disabled={!st.loaded}
          onClick={search}
        >
          <Search size={14} />
        </ToolbarButton>
        <ToolbarButton
          testId="kubeconfig-editor-diff"
          label="toggle-diff-mode"
          pressed={st.isDiffMode}
          title={st.isDiffMode ? "Back to edit view" : "Show diff against the on-disk file"}
          disabled={!(st.loaded && (dirty || st.isDiffMode))}
          onClick={() => session.toggleDiff()}
        >
          <Columns2 size={14} />
        </ToolbarButton>
        <ToolbarButton
          testId="kubeconfig-editor-wrap"
          label="toggle-word-wrap"
          pressed={st.wordWrap}
          title={st.wordWrap ? "Disable word wrap" : "Enable word wrap"}
          onClick={() => session.toggleWordWrap()}
        >
          <WrapText size={14} />
        </ToolbarButton>
      </div>

      {st.loadError !== null && (
        <div className="info-bar kce-bar kce-bar-error">
          <span>Failed to load file: {st.loadError}</span>
          <button type="button" className="small-button" onClick={() => void session.reload()}>
            Retry
          </button>
        </div>
      )}
      {st.loaded && st.isReadOnly && (
        <div className="info-bar kce-bar" data-testid="kubeconfig-editor-read-only">
          Read-only: Quelmar cannot write this file. You can browse it, but Save is disabled - check the file permissions on its directory.
        </div>
      )}
      {st.banner === "overwritten" && st.backupPath !== null && (
        <div className="info-bar kce-bar" data-testid="kubeconfig-editor-banner" data-banner="overwritten">
          <span className="kce-bar-text" data-testid="kubeconfig-editor-backup-note">
            {overwrittenText(st.backupPath)}
          </span>
          <button type="button" className="small-button" onClick={() => session.keepEditing()}>
            Dismiss
          </button>
        </div>
      )}
      {(st.banner === "conflict" || st.banner === "changedOnDisk") && (
        <div className="info-bar kce-bar kce-bar-warn" data-testid="kubeconfig-editor-banner" data-banner={st.banner}>
          {st.banner === "conflict" ? (
            <>
              <span>File changed on disk since you loaded it. Saving would overwrite those changes.</span>
              <button type="button" className="small-button" onClick={() => void session.reload()}>
                Reload
              </button>
              <button type="button" className="small-button" onClick={() => void session.overwriteAnyway()}>
                Overwrite anyway
              </button>
            </>
          ) : (
            <>
              <span>File changed on disk. Reload to pick up the new content, or keep your edits.</span>
              <button type="button" className="small-button" onClick={() => void session.reload()}>
                Reload
              </button>
              <button type="button" className="small-button" onClick={() => session.keepEditing()}>
                Keep editing
              </button>
            </>
          )}
        </div>
      )}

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
