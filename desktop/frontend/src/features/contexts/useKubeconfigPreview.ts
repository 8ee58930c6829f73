// The Kubeconfig section's list of contexts: discovery's preview over the
// draft's custom paths, read again whenever they change, and the full re-scan
// of the "Discover" button.

import { useEffect, useRef, useState } from "react";
import { discoverKubeconfigs, discoverKubeconfigsPreview } from "../../ipc/commands";
import { getAppState, useAppStore } from "../../store/appStore";
import { useGoneRef } from "./useGoneRef";
import type { DiscoveredContext } from "../../ipc/contextsWire";

export function useKubeconfigPreview(customPaths: string[]) {
  const discovered = useAppStore((s) => s.discoveredContexts);
  const [preview, setPreview] = useState<DiscoveredContext[]>(discovered);
  const [rescanning, setRescanning] = useState(false);
  const gone = useGoneRef();

  const readPreview = useRef(async (paths: string[]) => {
    try {
      const contexts = await discoverKubeconfigsPreview({ customPaths: paths });
      if (!gone.current) setPreview(contexts);
    } catch (err) {
      console.error("Failed to preview kubeconfig discovery:", err);
    }
  });
  useEffect(() => {
    void readPreview.current(customPaths);
  }, [customPaths]);

  const rescan = async () => {
    if (rescanning) return;
    setRescanning(true);
    try {
      const result = await discoverKubeconfigs({ wslMode: "fullRescan" });
      getAppState().setDiscovery(result);
      getAppState().setIsDiscoveringWsl(result.wslProbeStarted);
      await readPreview.current(customPaths);
    } catch (err) {
      console.error("Failed to re-scan WSL kubeconfigs:", err);
      getAppState().setIsDiscoveringWsl(false);
    } finally {
      if (!gone.current) setRescanning(false);
    }
  };

  return { preview, rescanning, rescan };
}
