// Cluster reads of the RBAC viewer: the explorer's request runner with the
// request id and the panel's kubeconfig source inside `request` where the
// arguments are wrapped, and superseded calls cancelled with cancel_rbac_operation.

import { cancelRbacOperation, type CommandResult } from "../../ipc/commands";
import { useExplorerRequest, withSource, type RequestCalls, type RequestState, usePanelSource } from "../resourceView/requests";

export function cancelRbacRequest(requestId: string): void {
  cancelRbacOperation({ requestId }).catch(() => {});
}

export type RbacCommand =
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

const rbacCalls: RequestCalls = { withIds: rbacArgs, cancel: cancelRbacRequest };

export function useRbacRequest<K extends RbacCommand>(command: K, args: object | null, tick: number): RequestState<CommandResult<K>> {
  return useExplorerRequest<K>(command, args, tick, rbacCalls);
}
