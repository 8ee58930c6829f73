import { getAppState } from "../../store/appStore";
import type { DiscoveredContext } from "../../ipc/contextsWire";

export function kubeconfigLabel(context: DiscoveredContext | null): string {
  if (!context) return "the active kubeconfig";
  const { source } = context;
  return source.type === "wsl" ? `${source.distro}:${source.path}` : source.path;
}

/**
 * Makes the handler of `kubeconfig-write-failed`: it warns once per kubeconfig
 * file label for as long as it lives, which is one page load.
 */
export function createKubeconfigWriteFailureReporter(): () => void {
  const warned = new Set<string>();
  return () => {
    const label = kubeconfigLabel(getAppState().activeDiscoveredContext);
    if (warned.has(label)) return;
    warned.add(label);
    getAppState().setAlert({
      status: "warning",
      infinite: true,
      message: `Could not save the change to ${label} - the file may be read-only. Quelmar and its terminals use the new selection, but the file was not updated.`,
    });
  };
}
