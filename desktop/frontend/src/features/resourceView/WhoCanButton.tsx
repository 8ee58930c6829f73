// The button that asks who may do what was just refused.

import type { ErrorCode } from "../../ipc/wire";
import type { ExplorerKindRef } from "../../ipc/explorerWire";
import { useAppStore } from "../../store/appStore";
import { openWhoCanPanel, useWhoCanHandler, type WhoCanQuery } from "./rbacLinks";
import { usePanelSource } from "./requests";

/**
 * Asks who may do what was just refused: inside an RBAC panel the query goes to
 * that panel, elsewhere a new RBAC panel opens on it (pinned like the caller).
 */
export function WhoCanButton({
  errorCode,
  kind,
  namespaced,
  verb,
  namespace,
  context,
  isPinned,
}: {
  errorCode: ErrorCode | null;
  kind: ExplorerKindRef;
  namespaced: boolean;
  verb: string;
  namespace: string | null;
  context: string | null;
  isPinned: boolean;
}) {
  const enabled = useAppStore((s) => s.enableRbacViewer);
  const handler = useWhoCanHandler();
  const source = usePanelSource();
  if (!enabled || errorCode !== "forbidden") return null;
  const ask = () => {
    const query: WhoCanQuery = { group: kind.group, resource: kind.plural, verb, namespaced, namespace };
    if (handler) {
      handler(query);
      return;
    }
    const pin = isPinned && context !== null && context !== "" ? { context, namespace, source } : null;
    openWhoCanPanel({ whoCan: query, pin });
  };
  return (
    <button type="button" className="outline-button small" data-testid="explorer-who-can" onClick={ask}>
      Who can {verb} {kind.plural}?
    </button>
  );
}
