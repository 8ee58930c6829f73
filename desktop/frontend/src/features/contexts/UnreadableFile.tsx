// The context sidebar's entry of a kubeconfig file that does not read.

import { visibleErrorText, visibleText } from "../../shared/outsideText";
import { CutText } from "./SidebarParts";
import type { UnreadableKubeconfig } from "../../ipc/contextsWire";
import type { KubeconfigSource } from "../../ipc/wire";

/** A kubeconfig file that does not read: its path, where it breaks, and a way to mend it. */
export function UnreadableFile({ file, onOpen }: { file: UnreadableKubeconfig; onOpen?: (source: KubeconfigSource) => void }) {
  return (
    <div className="context-unreadable" data-testid="unreadable-kubeconfig" data-path={file.path}>
      <CutText className="context-unreadable-path mono" text={visibleText(file.path)} />
      <div className="context-unreadable-error">{visibleErrorText(file.error)}</div>
      {onOpen && (
        <button
          type="button"
          className="context-unreadable-open"
          data-testid="unreadable-kubeconfig-open"
          onClick={() => onOpen({ type: "native", path: file.path })}
        >
          Open in the kubeconfig editor
        </button>
      )}
    </div>
  );
}
