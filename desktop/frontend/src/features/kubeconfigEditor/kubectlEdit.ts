// `kubectl edit` in a terminal with the built-in editor: the back end's
// announcement opens an editor panel in the terminal's cell; Save writes the
// text back and Cancel leaves kubectl's file alone, and either releases the
// waiting kubectl, after which the panel closes and its terminal is active
// again.

import { createElement, type ReactNode } from "react";
import { saveOrCancelEditInTerminal } from "../../ipc/commands";
import { listenEvent, scopedListener } from "../../ipc/events";
import { PanelType } from "../../shared/panel";
import { getAppState } from "../../store/appStore";
import type { TerminalPanel } from "../terminal/panels";
import type { EditorPanel, TerminalKubectlEditData } from "./panel";
import type { KubectlEditEventPayload } from "../../ipc/terminalWire";
import type { WorkbenchPanel } from "../workbench/panels";

type SetPanels = (panels: WorkbenchPanel[]) => void;

function editorPanel(id: string): EditorPanel | undefined {
  return getAppState().panels.find((p): p is EditorPanel => p.id === id && p.type === PanelType.Editor);
}

/** Makes the panel the only active one, on top of its cell (or in a cell when it is in none). */
function showPanel(id: string): void {
  const s = getAppState();
  if (!s.panels.some((p) => p.id === id)) return;
  s.setPanels(s.panels.map((p) => (p.isActive === (p.id === id) ? p : { ...p, isActive: p.id === id })));
  if (s.cellStacks.some((stack) => stack.includes(id))) s.bringPanelToTop(id);
  else s.pushPanelToCell(id);
}

/** The terminal's status note while its edit is open, with the way back to the editor. */
export function kubectlEditStatusNote(editorId: string): ReactNode {
  return createElement(
    "span",
    { "data-testid": "kubectl-edit-status-note" },
    "Editing data in editor. Click ",
    createElement("button", { type: "button", className: "link-button", onClick: () => showPanel(editorId) }, "here"),
    " to view editor.",
  );
}

export function createKubectlEditPanel(terminalId: string, data: KubectlEditEventPayload, view: (id: string) => ReactNode): EditorPanel {
  const id = crypto.randomUUID();
  return {
    type: PanelType.Editor,
    id,
    name: "Editor",
    isActive: true,
    isReady: true,
    relatedTerminalId: terminalId,
    terminalKubectlEditData: { ...data },
    originalContent: data.editDataFileContent,
    view: view(id),
  };
}

/** Opens the editor panel for one announcement; an unknown terminal opens nothing. */
export function openKubectlEdit(data: KubectlEditEventPayload, setPanels: SetPanels, view: (id: string) => ReactNode): void {
  const s = getAppState();
  const terminal = s.panels.find((p): p is TerminalPanel => p.type === PanelType.Terminal && p.id === data.pausedTerminalId);
  if (!terminal) return;
  const editor = createKubectlEditPanel(terminal.id, data, view);
  const withNote = (p: WorkbenchPanel): WorkbenchPanel => {
    const inactive = p.isActive ? { ...p, isActive: false } : p;
    if (p.id !== terminal.id || p.type !== PanelType.Terminal || !p.terminal) return inactive;
    return { ...(inactive as TerminalPanel), additionalInfo: kubectlEditStatusNote(editor.id) };
  };
  setPanels([...s.panels.map(withNote), editor]);
  const cell = getAppState().cellStacks.findIndex((stack) => stack.includes(terminal.id));
  getAppState().pushPanelToCell(editor.id, cell >= 0 ? cell : undefined);
}

/** Listens for `kubectl-edit-data` while the workbench is shown; the returned function stops it. */
export function listenForKubectlEditData(setPanels: SetPanels, view: (id: string) => ReactNode): () => void {
  return scopedListener(() => listenEvent("kubectl-edit-data", (data) => openKubectlEdit(data, setPanels, view)));
}

/** The edit data follows the edit view's text. */
export function updateKubectlEditText(editorId: string, text: string): void {
  const s = getAppState();
  const editor = editorPanel(editorId);
  if (!editor || editor.terminalKubectlEditData.editDataFileContent === text) return;
  const data: TerminalKubectlEditData = {
    editDataFilePath: editor.terminalKubectlEditData.editDataFilePath ?? "",
    editDataFileContent: text,
    pausedTerminalId: editor.terminalKubectlEditData.pausedTerminalId ?? "",
  };
  s.setPanels(s.panels.map((p) => (p.id === editorId ? { ...editor, terminalKubectlEditData: data } : p)));
}

/** Closes the editor and makes its terminal the active panel again, without its note. */
export function closeKubectlEditEditor(editorId: string): void {
  const s = getAppState();
  const editor = editorPanel(editorId);
  if (!editor) return;
  const terminalId = editor.relatedTerminalId;
  s.setPanels(
    s.panels
      .filter((p) => p.id !== editorId)
      .map((p) => {
        if (p.id !== terminalId) return p.isActive ? { ...p, isActive: false } : p;
        const active = { ...p, isActive: true };
        return p.type === PanelType.Terminal ? { ...active, additionalInfo: null } : active;
      }),
  );
  getAppState().removePanelFromCells(editorId);
  getAppState().bringPanelToTop(terminalId);
}

async function answer(editor: EditorPanel, content: string, shouldSaveChanges: boolean): Promise<boolean> {
  const { pausedTerminalId, editDataFilePath } = editor.terminalKubectlEditData;
  try {
    await saveOrCancelEditInTerminal({ terminalId: pausedTerminalId, editDataFilePath, editDataFileContent: content, shouldSaveChanges });
    return true;
  } catch {
    // The panel stays as it is and the user may try again.
    return false;
  }
}

/** Writes the text into kubectl's file and lets kubectl go on; true once acknowledged. */
export async function saveKubectlEdit(editorId: string, text: string): Promise<boolean> {
  const editor = editorPanel(editorId);
  if (!editor) return false;
  const done = await answer(editor, text, true);
  if (done) closeKubectlEditEditor(editorId);
  return done;
}

/** Lets kubectl go on with its file unchanged; true once acknowledged. */
export async function cancelKubectlEdit(editorId: string): Promise<boolean> {
  const editor = editorPanel(editorId);
  if (!editor) return false;
  const done = await answer(editor, editor.terminalKubectlEditData.editDataFileContent, false);
  if (done) closeKubectlEditEditor(editorId);
  return done;
}

/** The save key runs at most once per panel, again only after a failed save. */
export function createSaveKeyGuard(): (editorId: string, save: () => Promise<boolean>) => void {
  let ranFor: string | null = null;
  return (editorId, save) => {
    if (ranFor === editorId) return;
    ranFor = editorId;
    void save().then((ok) => {
      if (!ok && ranFor === editorId) ranFor = null;
    });
  };
}
