// The workbench's panel operations: activating a panel, focusing a cell,
// opening a terminal through its placeholder, and closing a panel under the
// closing rules (never the last panel; what a kind registers with the host:
// editors go with their terminal, a dirty kubeconfig editor asks first).

import { getAppState } from "../../store/appStore";
import { collectGarbageSoon } from "../../ipc/shell";
import type { ShellProfile } from "../../ipc/settingsWire";
import { panelKindRules, terminalPanels, type TerminalFactory } from "./panelHost";
import { firstLiveId } from "./panelState";
import type { WorkbenchPanel } from "./panels";

export type { TerminalFactory };

function nextFrame(fn: () => void): void {
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(fn);
  else setTimeout(fn, 0);
}

function withOnlyActive(panels: readonly WorkbenchPanel[], id: string): WorkbenchPanel[] {
  return panels.map((p) => (p.isActive === (p.id === id) ? p : { ...p, isActive: p.id === id }));
}

export function activatePanel(id: string): void {
  const s = getAppState();
  const panel = s.panels.find((p) => p.id === id);
  if (!panel) return;
  const panels = withOnlyActive(s.panels, id);
  if (panels.some((p, i) => p !== s.panels[i])) s.setPanels(panels);
  if (s.cellStacks.some((stack) => stack.includes(id))) s.bringPanelToTop(id);
  else s.pushPanelToCell(id);
  const focus = panelKindRules(panel.type).focus;
  if (focus) nextFrame(() => focus(panel));
}

export function focusWorkbenchCell(index: number): void {
  const s = getAppState();
  s.setFocusedSlotIndex(index);
  const cell = getAppState().focusedSlotIndex;
  const open = new Set(s.panels.map((p) => p.id));
  const top = firstLiveId(s.cellStacks[cell] ?? [], open);
  if (top === null) {
    const focused = document.activeElement;
    if (focused instanceof HTMLElement) focused.blur();
    return;
  }
  activatePanel(top);
  const panel = s.panels.find((p) => p.id === top);
  if (panel && panelKindRules(panel.type).focus) return;
  nextFrame(() => {
    const wrapper = document.querySelector<HTMLElement>(`[data-cell-panel="${CSS.escape(top)}"]`);
    if (!wrapper) return;
    const target =
      wrapper.querySelector<HTMLElement>(
        'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"]), [contenteditable="true"]',
      ) ?? wrapper;
    target.focus({ preventScroll: true });
  });
}

function endPanel(panel: WorkbenchPanel): void {
  panelKindRules(panel.type).end?.(panel);
}

export async function createPanel(factory: TerminalFactory, profile?: ShellProfile | null): Promise<void> {
  const s = getAppState();
  const chosen = profile ?? s.shellProfiles.find((p) => p.id === s.defaultShellId) ?? null;
  if (chosen) s.recordShellUsage(chosen.id);
  const pending = terminalPanels().placeholder(chosen);
  s.setPanels([...s.panels.map((p) => (p.isActive ? { ...p, isActive: false } : p)), pending]);
  getAppState().pushPanelToCell(pending.id);

  let started: WorkbenchPanel;
  try {
    started = await factory(chosen);
  } catch {
    const now = getAppState();
    let panels = now.panels.filter((p) => p.id !== pending.id);
    if (panels.length > 0 && !panels.some((p) => p.isActive)) {
      const last = panels[panels.length - 1];
      panels = [...panels.slice(0, -1), { ...last, isActive: true }];
    }
    now.setPanels(panels);
    now.removePanelFromCells(pending.id);
    now.setErrorMessageAndTitle("Failed to start shell", "");
    return;
  }

  const now = getAppState();
  const at = now.panels.findIndex((p) => p.id === pending.id);
  if (at < 0) {
    // The placeholder was closed while the shell started: nothing shows this terminal.
    endPanel(started);
    return;
  }
  const placeholder = now.panels[at];
  const panels = [...now.panels];
  panels[at] = { ...started, isActive: placeholder.isActive };
  now.setPanels(panels);
  if (now.cellStacks.some((stack) => stack.includes(pending.id))) {
    now.setCellStacks(now.cellStacks.map((stack) => stack.map((id) => (id === pending.id ? started.id : id))));
  }
}

/** Takes panels out of the workbench and picks the next active panel when needed. */
function closePanels(closing: ReadonlySet<string>): void {
  const s = getAppState();
  const remaining = s.panels.filter((p) => !closing.has(p.id));
  const closedActive = s.panels.find((p) => p.isActive && closing.has(p.id));
  let panels = remaining;
  if (closedActive) {
    const open = new Set(remaining.map((p) => p.id));
    const stack = s.cellStacks.find((st) => st.includes(closedActive.id)) ?? [];
    const next = firstLiveId(stack, open) ?? remaining[0]?.id ?? null;
    if (next !== null) panels = remaining.map((p) => (p.id === next ? { ...p, isActive: true } : p));
  }
  s.setPanels(panels);
  s.setCellStacks(s.cellStacks.map((stack) => (stack.some((id) => closing.has(id)) ? stack.filter((id) => !closing.has(id)) : stack)));
  collectGarbageSoon();
}

export function removePanel(id: string): void {
  const s = getAppState();
  if (s.panels.length <= 1) return;
  const panel = s.panels.find((p) => p.id === id);
  if (!panel) return;
  if (panelKindRules(panel.type).takeOverClose?.(panel)) return;
  const companions = s.panels.filter((p) => p.id !== id && panelKindRules(p.type).closesWith?.(p, panel));
  const closing = new Set([id, ...companions.map((p) => p.id)]);
  if (closing.size >= s.panels.length) return;
  endPanel(panel);
  companions.forEach(endPanel);
  closePanels(closing);
}
