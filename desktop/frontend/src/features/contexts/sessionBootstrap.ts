import {
  discoverKubeconfigs,
  getActiveDiscoveredContext,
  kubernetesWrapperGetCurrentContextName,
  kubernetesWrapperInit,
} from "../../ipc/commands";
import { toErrorInfo } from "../../ipc/errors";
import { getAppState } from "../../store/appStore";
import type { UnreadableKubeconfig } from "../../ipc/contextsWire";

/** How a session that never loaded explains itself (the remembered load failure's suffix). */
const initFailureSuffix = ". Fix the file, or pick a context from another kubeconfig.";
const notInitializedMessage = "Not initialized. Call kube_init first";
const loadFailurePrefix = "Could not load kubeconfig ";

/**
 * What a view other than the file's own entry says of a kubeconfig that could not be loaded,
 * once the contexts list shows that file with its error and the way into the editor: the file,
 * and where to look. Null while the list does not show it (the reader's text is then the one
 * place that says why).
 */
export function loadFailurePointer(message: string, unreadable: readonly UnreadableKubeconfig[]): string | null {
  if (!message.startsWith(loadFailurePrefix)) return null;
  const file = unreadable.find((f) => message.startsWith(`${loadFailurePrefix}'${f.path}': `));
  return file ? `${loadFailurePrefix}'${file.path}'. Its entry in the contexts list shows why and opens it in the editor.` : null;
}

/** The load alert: the reader's text, which names the file, line and column. */
function showLoadFailure(message: string): void {
  const s = getAppState();
  s.setAlert({ status: "error", message });
  // Nothing of the broken file's previous content stays on screen.
  s.setKubernetesContextNames({ message });
  s.setKubernetesCurrentContextName("");
  s.setKubernetesNamespacesFetchError({ message });
  s.setConnectionStatus("disconnected");
  s.setReFetchKubernetesNamespaces(true);
}

function clearLoadFailure(): void {
  const alert = getAppState().alert;
  if (alert?.status === "error" && alert.message.startsWith(loadFailurePrefix)) getAppState().setAlert(null);
}

async function readActiveContext(isGone: () => boolean): Promise<void> {
  try {
    const active = await getActiveDiscoveredContext();
    if (!isGone()) getAppState().setActiveDiscoveredContext(active);
  } catch {
    // the previous value stays
  }
}

/** Loads the session, reads the active context and discovers the kubeconfig contexts. */
export async function runSessionBootstrap(isGone: () => boolean): Promise<void> {
  void getAppState().loadDeferredSettings();
  try {
    await kubernetesWrapperInit();
  } catch (err) {
    const info = toErrorInfo(err);
    if (info.code === "kubeconfigInvalid" && !isGone()) showLoadFailure(info.message);
  }
  if (isGone()) return;
  await readActiveContext(isGone);
  if (isGone()) return;
  getAppState().setReFetchKubernetesContexts(true);
  try {
    const first = await discoverKubeconfigs({ wslMode: "cached" });
    if (isGone()) return;
    const s = getAppState();
    s.setDiscovery(first);
    s.setIsDiscovering(false);
    s.setIsDiscoveringWsl(first.wslProbeStarted);
    await readActiveContext(isGone);
    if (first.servedFromCache && !isGone()) {
      const fresh = await discoverKubeconfigs({ wslMode: "localOnly" });
      if (isGone()) return;
      getAppState().setDiscovery(fresh);
      await readActiveContext(isGone);
    }
  } catch {
    if (isGone()) return;
    getAppState().setIsDiscovering(false);
    getAppState().setIsDiscoveringWsl(false);
  }
}

/**
 * After a kubeconfig changed on disk: the session reads its active file again at its next
 * use, so the lists are asked for again, the connection re-checked (which asks for an
 * untrusted exec plugin first) and open panels told to load again where they need to. A
 * broken active file shows the load alert and clears the lists; a session that never loaded
 * is started again once its file reads.
 */
export async function followKubeconfigChange(isGone: () => boolean): Promise<void> {
  try {
    await kubernetesWrapperGetCurrentContextName();
  } catch (err) {
    const info = toErrorInfo(err);
    if (isGone()) return;
    if (info.code === "kubeconfigInvalid") return showLoadFailure(info.message);
    if (info.message !== notInitializedMessage && !info.message.endsWith(initFailureSuffix)) return;
    try {
      await kubernetesWrapperInit();
    } catch (again) {
      const failed = toErrorInfo(again);
      if (failed.code === "kubeconfigInvalid" && !isGone()) showLoadFailure(failed.message);
      return;
    }
    if (isGone()) return;
    await readActiveContext(isGone);
  }
  if (isGone()) return;
  clearLoadFailure();
  const s = getAppState();
  s.setReFetchKubernetesContexts(true);
  s.requestConnectionRecheck();
  s.announceKubeconfigReload();
}

export const rediscoveryDebounceMs = 500;

/** Re-discovery after `kubeconfig-changed`: one run 500 ms after the last of a burst. */
export function createRediscovery(isGone: () => boolean): { onChanged: () => void; dispose: () => void } {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const run = async () => {
    try {
      const result = await discoverKubeconfigs({ wslMode: "cached" });
      if (isGone()) return;
      getAppState().setDiscovery(result);
      await readActiveContext(isGone);
    } catch {
      // ignored: the previous list stays
    }
    if (!isGone()) await followKubeconfigChange(isGone);
  };
  return {
    onChanged: () => {
      clearTimeout(timer);
      timer = setTimeout(() => void run(), rediscoveryDebounceMs);
    },
    dispose: () => clearTimeout(timer),
  };
}
