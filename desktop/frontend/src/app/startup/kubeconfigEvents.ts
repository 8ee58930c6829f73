import type { DiscoveredContext } from "../../ipc/types";
import { getAppState } from "../../store/appStore";

/** Labels of kubeconfig files whose write failure was already reported in this page load. */
const writeFailureWarned = new Set<string>();

export function kubeconfigLabel(context: DiscoveredContext | null): string {
  if (!context) return "the active kubeconfig";
  const { source } = context;
  return source.type === "wsl" ? `${source.distro}:${source.path}` : source.path;
}

export function onKubeconfigWriteFailed(): void {
  const label = kubeconfigLabel(getAppState().activeDiscoveredContext);
  if (writeFailureWarned.has(label)) return;
  writeFailureWarned.add(label);
  getAppState().setAlert({
    status: "warning",
    infinite: true,
    message: `Could not save the change to ${label} - the file may be read-only. Quelmar and its terminals use the new selection, but the file was not updated.`,
  });
}

export function forgetWriteFailureWarningsForTests(): void {
  writeFailureWarned.clear();
}
