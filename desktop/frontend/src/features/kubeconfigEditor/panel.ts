// The panel records of this area, the kubeconfig editor's and the `kubectl
// edit` editor's, and what is derived from a kubeconfig editor's source: the
// key that keeps one editor per file, the tab title, the label shown in the
// file switcher and dialogs, and the editor model's URI.

import type { KubeconfigSource } from "../../ipc/wire";
import { visibleText } from "../../shared/outsideText";
import type { PanelBase, PanelType } from "../../shared/panel";

declare module "../workbench/panels" {
  interface PanelRecords {
    kubeconfigEditor: KubeconfigEditorPanelRecord;
    kubectlEdit: EditorPanel;
  }
}

export interface KubeconfigEditorPanelRecord extends PanelBase {
  type: PanelType.KubeconfigEditor;
  source: KubeconfigSource;
  sourceKey: string;
}

export interface TerminalKubectlEditData {
  editDataFilePath: string;
  editDataFileContent: string;
  pausedTerminalId: string;
}

/** The built-in editor that a terminal's `kubectl edit` opens. */
export interface EditorPanel extends PanelBase {
  type: PanelType.Editor;
  relatedTerminalId: string;
  terminalKubectlEditData: TerminalKubectlEditData;
  originalContent: string;
}

/** One editor per native file; one per WSL distribution. */
export function sourceKeyOf(source: KubeconfigSource): string {
  return source.type === "wsl" ? `wsl-${encodeURIComponent(source.distro)}` : `native-${encodeURIComponent(source.path)}`;
}

export function panelNameOf(source: KubeconfigSource): string {
  if (source.type === "wsl") return `Kubeconfig (${visibleText(source.distro)})`;
  const parts = source.path.split(/[/\\]/).filter((p) => p !== "");
  const last = parts[parts.length - 1] ?? source.path;
  return last === "config" ? "Kubeconfig" : `Kubeconfig (${visibleText(last)})`;
}

export function sourceLabelOf(source: KubeconfigSource): string {
  return visibleText(source.type === "wsl" ? `${source.distro}:${source.path}` : source.path);
}

export function modelUriOf(sourceKey: string): string {
  return `file:///quelmar-kubeconfig/${encodeURIComponent(sourceKey)}.yaml`;
}

/** The discovered files in their order, then the custom paths; each file once. */
export function fileOptions(discovered: readonly { source: KubeconfigSource }[], customPaths: readonly string[]): KubeconfigSource[] {
  const seen = new Set<string>();
  const out: KubeconfigSource[] = [];
  const add = (source: KubeconfigSource) => {
    const key = sourceKeyOf(source);
    if (seen.has(key)) return;
    seen.add(key);
    out.push(source);
  };
  discovered.forEach((c) => add(c.source));
  customPaths
    .map((p) => p.trim())
    .filter((p) => p !== "")
    .forEach((path) => add({ type: "native", path }));
  return out;
}
