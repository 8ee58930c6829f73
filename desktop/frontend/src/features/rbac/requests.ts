// Cluster reads of the RBAC viewer: each call carries a fresh request id and
// the panel's kubeconfig source; a call whose answer is no longer wanted is
// cancelled with cancel_rbac_operation and its late answer dropped.

import { useEffect, useRef, useState } from "react";
import { cancelRbacOperation, invokeCommand, type CommandName, type CommandResult } from "../../ipc/commands";
import { toErrorInfo } from "../../ipc/errors";
import { newRequestId, requestKey, usePanelSource, withSource, type RequestState } from "../explorer/requests";

export function cancelRbacRequest(requestId: string): void {
  cancelRbacOperation({ requestId }).catch(() => {});
}

type RbacCommand =
  | "kubernetes_rbac_list_roles"
  | "kubernetes_rbac_list_cluster_roles"
  | "kubernetes_rbac_list_role_bindings"
  | "kubernetes_rbac_list_cluster_role_bindings"
  | "kubernetes_rbac_list_service_accounts"
  | "kubernetes_rbac_list_users_and_groups"
  | "kubernetes_rbac_list_api_resources"
  | "kubernetes_rbac_aggregate_subject_permissions"
  | "kubernetes_rbac_who_can_access";

/** Adds the request id, and the source inside `request` where the arguments are wrapped. */
export function rbacArgs(args: object, source: ReturnType<typeof usePanelSource>, requestId: string): Record<string, unknown> {
  const wrapped = (args as { request?: object }).request;
  if (wrapped) return { ...args, request: { ...withSource(wrapped, source), requestId } };
  return { ...withSource(args, source), requestId };
}

interface RunState<T> extends RequestState<T> {
  key: string;
}

/**
 * Runs `command` whenever its arguments, the panel's source or `tick` change;
 * a refresh (same arguments) keeps the shown data while it loads.
 */
export function useRbacRequest<K extends RbacCommand>(command: K, args: object | null, tick: number): RequestState<CommandResult<K>> {
  const source = usePanelSource();
  const key = requestKey(args, source);
  const [state, setState] = useState<RunState<CommandResult<K>>>({ key: "", data: null, isLoading: false, error: null, errorCode: null });
  const latestArgs = useRef(args);
  latestArgs.current = args;
  const lastKey = useRef<string | null>(null);

  useEffect(() => {
    const refresh = lastKey.current === key;
    lastKey.current = key;
    if (key === "") {
      setState({ key, data: null, isLoading: false, error: null, errorCode: null });
      return;
    }
    const requestId = newRequestId();
    let pending = true;
    let live = true;
    setState((prev) => ({ key, data: refresh && prev.key === key ? prev.data : null, isLoading: true, error: null, errorCode: null }));
    const full = rbacArgs(latestArgs.current as object, source, requestId);
    (invokeCommand as (cmd: CommandName, args: object) => Promise<CommandResult<K>>)(command, full).then(
      (data) => {
        pending = false;
        if (live) setState({ key, data, isLoading: false, error: null, errorCode: null });
      },
      (err: unknown) => {
        pending = false;
        if (!live) return;
        const info = toErrorInfo(err);
        setState((prev) => ({
          key,
          data: refresh && prev.key === key ? prev.data : null,
          isLoading: false,
          error: info.message,
          errorCode: info.code,
        }));
      },
    );
    return () => {
      live = false;
      if (pending) cancelRbacRequest(requestId);
    };
    // The key stands for the arguments and the source.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [command, key, tick]);

  if (state.key !== key) return { data: null, isLoading: key !== "", error: null, errorCode: null };
  return state;
}
