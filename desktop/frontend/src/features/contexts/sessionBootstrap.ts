import { discoverKubeconfigs, getActiveDiscoveredContext, kubernetesWrapperInit } from "../../ipc/commands";
import { toErrorInfo } from "../../ipc/errors";
import { getAppState } from "../../store/appStore";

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
    if (info.code === "kubeconfigInvalid" && !isGone()) {
      getAppState().setAlert({ status: "error", message: info.message });
    }
  }
  if (isGone()) return;
  await readActiveContext(isGone);
  if (isGone()) return;
  getAppState().setReFetchKubernetesContexts(true);
  try {
    const first = await discoverKubeconfigs({ wslMode: "cached" });
    if (isGone()) return;
    const s = getAppState();
    s.setDiscoveredContexts(first.contexts);
    s.setIsDiscovering(false);
    s.setIsDiscoveringWsl(first.wslProbeStarted);
    await readActiveContext(isGone);
    if (first.servedFromCache && !isGone()) {
      const fresh = await discoverKubeconfigs({ wslMode: "localOnly" });
      if (isGone()) return;
      getAppState().setDiscoveredContexts(fresh.contexts);
      await readActiveContext(isGone);
    }
  } catch {
    if (isGone()) return;
    getAppState().setIsDiscovering(false);
    getAppState().setIsDiscoveringWsl(false);
  }
}

export const rediscoveryDebounceMs = 500;

/** Re-discovery after `kubeconfig-changed`: one run 500 ms after the last of a burst. */
export function createRediscovery(isGone: () => boolean): { onChanged: () => void; dispose: () => void } {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const run = async () => {
    try {
      const result = await discoverKubeconfigs({ wslMode: "cached" });
      if (isGone()) return;
      getAppState().setDiscoveredContexts(result.contexts);
      await readActiveContext(isGone);
    } catch {
      // ignored: the previous list stays
    }
  };
  return {
    onChanged: () => {
      clearTimeout(timer);
      timer = setTimeout(() => void run(), rediscoveryDebounceMs);
    },
    dispose: () => clearTimeout(timer),
  };
}
