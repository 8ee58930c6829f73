// The RBAC panel's inventory loader: the list of the last inventory entry
// shown, read whole through the entry's list command.

import { useMemo } from "react";
import type { RequestState } from "../resourceView/requests";
import { emptyInventoryList, namespacedEntries, type InventoryEntry, type RbacInventoryList } from "./model";
import { useRbacRequest, type RbacCommand } from "./requests";

const listCommands = {
  Roles: "kubernetes_rbac_list_roles",
  ClusterRoles: "kubernetes_rbac_list_cluster_roles",
  RoleBindings: "kubernetes_rbac_list_role_bindings",
  ClusterRoleBindings: "kubernetes_rbac_list_cluster_role_bindings",
  ServiceAccounts: "kubernetes_rbac_list_service_accounts",
} as const satisfies Record<InventoryEntry, RbacCommand>;

interface ListResult {
  items: RbacInventoryList["items"];
  truncated: boolean;
  limit: number;
  stopReason?: string;
}

/** One list at a time; a refresh keeps the shown rows, another key starts empty. */
export function useInventory(entry: InventoryEntry, namespace: string | null, context: string | null, tick: number): RbacInventoryList {
  const args = useMemo(() => (namespacedEntries.includes(entry) ? { namespace, context } : { context }), [entry, namespace, context]);
  const r = useRbacRequest(listCommands[entry], args, tick) as RequestState<ListResult>;
  return useMemo(
    () =>
      r.data
        ? {
            items: r.data.items,
            isLoading: r.isLoading,
            error: r.error,
            truncated: r.data.truncated,
            limit: r.data.limit,
            stopReason: r.data.stopReason ?? null,
          }
        : { ...emptyInventoryList, isLoading: r.isLoading, error: r.error },
    [r],
  );
}
