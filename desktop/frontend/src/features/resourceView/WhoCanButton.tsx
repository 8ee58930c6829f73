// The button that asks who may do what was just refused, offered only when the
// signed-in user may run that scan.

import type { ErrorCode } from "../../ipc/wire";
import type { ExplorerKindRef } from "../../ipc/explorerWire";
import { cancelRbacOperation } from "../../ipc/commands";
import { useAppStore } from "../../store/appStore";
import { openWhoCanPanel, useWhoCanHandler, type WhoCanQuery } from "./rbacLinks";
import { useExplorerRequest, usePanelSource, withSource, type RequestCalls } from "./requests";

// The check runs under the RBAC viewer's operations, so it is cancelled as one of them.
const checkCalls: RequestCalls = {
  withIds: (args, source, requestId) => ({ ...withSource(args, source), requestId }),
  cancel: (requestId) => {
    cancelRbacOperation({ requestId }).catch(() => {});
  },
};

type Props = {
  errorCode: ErrorCode | null;
  kind: ExplorerKindRef;
  namespaced: boolean;
  verb: string;
  namespace: string | null;
  context: string | null;
  isPinned: boolean;
};

/**
 * Asks who may do what was just refused: inside an RBAC panel the query goes to
 * that panel, elsewhere a new RBAC panel opens on it (pinned like the caller).
 * The scan lists service accounts and bindings cluster-wide and reviews each
 * subject's access; when the user may not do that, the button's place says so.
 */
export function WhoCanButton(props: Props) {
  const enabled = useAppStore((s) => s.enableRbacViewer);
  if (!enabled || props.errorCode !== "forbidden") return null;
  return <WhoCanOffer {...props} />;
}

function WhoCanOffer({ kind, namespaced, verb, namespace, context, isPinned }: Props) {
  const handler = useWhoCanHandler();
  const source = usePanelSource();
  const pinnedContext = isPinned && context !== null && context !== "" ? context : null;
  const check = useExplorerRequest("kubernetes_rbac_who_can_check", { context: pinnedContext }, 0, checkCalls);
  const question = `Who can ${verb} ${kind.plural}?`;
  if (check.error !== null) {
    return (
      <span className="who-can-unavailable" data-testid="explorer-who-can-unavailable">
        &quot;{question}&quot; is not offered: could not check whether you may run it ({check.error}).
      </span>
    );
  }
  if (check.data === null) return null;
  if (!check.data.ready) {
    return (
      <span className="who-can-unavailable" data-testid="explorer-who-can-unavailable">
        &quot;{question}&quot; is not offered: answering it needs permission to {check.data.missing.join(", ")}.
      </span>
    );
  }
  const ask = () => {
    const query: WhoCanQuery = { group: kind.group, resource: kind.plural, verb, namespaced, namespace };
    if (handler) {
      handler(query);
      return;
    }
    const pin = pinnedContext !== null ? { context: pinnedContext, namespace, source } : null;
    openWhoCanPanel({ whoCan: query, pin });
  };
  return (
    <button type="button" className="outline-button small" data-testid="explorer-who-can" onClick={ask}>
      {question}
    </button>
  );
}
