// The kubeconfig editor's toolbar: the file switcher, the problem count with previous and next,
// and the search, diff and word-wrap toggles.

import { DropdownMenu } from "radix-ui";
import { Check, ChevronDown, ChevronUp, Columns2, Search, WrapText } from "lucide-react";
import { runFind, type DiffEditor, type EditorProblem, type StandaloneEditor } from "../editor";
import type { KubeconfigEditorSession, KubeconfigEditorState } from "./editorSession";
import { sourceKeyOf, sourceLabelOf, type KubeconfigEditorPanelRecord } from "./panel";
import type { KubeconfigSource } from "../../ipc/wire";
import { ToolbarButton } from "./ToolbarButton";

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

export function KubeconfigEditorToolbar({
  record,
  st,
  dirty,
  options,
  problems,
  editor,
  diff,
  session,
}: {
  record: KubeconfigEditorPanelRecord;
  st: KubeconfigEditorState;
  dirty: boolean;
  options: readonly KubeconfigSource[];
  problems: readonly EditorProblem[];
  editor: StandaloneEditor | null;
  diff: DiffEditor | null;
  session: KubeconfigEditorSession;
}) {
  const errors = problems.filter((p) => p.severity === "error").length;
  const warnings = problems.length - errors;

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

  return (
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
  );
}
