// The workbench as a host of panels it does not know: each panel area
// registers, from its registerPanel.ts, the rules of its kind (how a panel of
// it closes, ends and takes the focus), the openers that menus elsewhere call
// by name, the placeholder that stands in for a starting terminal, and the
// views that run beside the grid while the workbench is shown. The page's
// root imports every registration before the first view draws.

import type { ComponentType } from "react";
import type { PanelType } from "../../shared/panel";
import type { ShellProfile } from "../../ipc/settingsWire";
import type { WorkbenchPanel } from "./panels";

export interface PanelKindRules {
  /** Takes over the close of a panel of this kind (it asks first, or closes it its own way); true when it did. */
  takeOverClose?(panel: WorkbenchPanel): boolean;
  /** Whether a panel of this kind goes when `closing` closes. */
  closesWith?(panel: WorkbenchPanel, closing: WorkbenchPanel): boolean;
  /** Ends what a panel of this kind runs once no panel shows it. */
  end?(panel: WorkbenchPanel): void;
  /** Moves the keyboard focus into an activated panel of this kind; without it the cell's first control takes it. */
  focus?(panel: WorkbenchPanel): void;
}

/** The panels that menus open by name. */
export type PanelOpenerName = "resourceExplorer" | "rbac" | "kubeconfigEditor";

/** Starts a terminal's shell and answers its panel record. */
export type TerminalFactory = (profile?: ShellProfile | null) => Promise<WorkbenchPanel>;

export interface TerminalPanels {
  start: TerminalFactory;
  /** The record that stands in a terminal's place while its shell starts. */
  placeholder: (profile: ShellProfile | null) => WorkbenchPanel;
}

interface Registry {
  kinds: Map<PanelType, PanelKindRules>;
  openers: Map<PanelOpenerName, () => void>;
  terminals: TerminalPanels | null;
  companions: ComponentType[];
}

const registry: Registry = { kinds: new Map(), openers: new Map(), terminals: null, companions: [] };

export function registerPanelKind(type: PanelType, rules: PanelKindRules): void {
  registry.kinds.set(type, rules);
}

export function panelKindRules(type: PanelType): PanelKindRules {
  return registry.kinds.get(type) ?? {};
}

export function registerPanelOpener(name: PanelOpenerName, open: () => void): void {
  registry.openers.set(name, open);
}

/** Opens the named panel on top of the focused cell; nothing when no area registered it. */
export function openPanelByName(name: PanelOpenerName): void {
  registry.openers.get(name)?.();
}

export function registerTerminalPanels(terminals: TerminalPanels): void {
  registry.terminals = terminals;
}

export function terminalPanels(): TerminalPanels {
  if (!registry.terminals) throw new Error("no terminal panels are registered");
  return registry.terminals;
}

/** Registers a view drawn, hidden, beside the grid while the workbench is shown (listeners, bindings). */
export function registerWorkbenchCompanion(view: ComponentType): void {
  if (!registry.companions.includes(view)) registry.companions.push(view);
}

export function workbenchCompanions(): readonly ComponentType[] {
  return registry.companions;
}
