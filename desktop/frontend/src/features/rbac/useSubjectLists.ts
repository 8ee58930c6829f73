// The subjects the Subject access view offers: every ServiceAccount, and the
// Users and Groups named in bindings, each list with its own reload.

import { useMemo, useState } from "react";
import type { MatrixSubjectKind, Subject } from "./model";
import { useRbacRequest } from "./requests";

export function useSubjectLists(context: string | null, kind: MatrixSubjectKind) {
  const [accountsTick, setAccountsTick] = useState(0);
  const [namesTick, setNamesTick] = useState(0);
  const accounts = useRbacRequest(
    "kubernetes_rbac_list_service_accounts",
    useMemo(() => ({ namespace: null, context }), [context]),
    accountsTick,
  );
  const names = useRbacRequest(
    "kubernetes_rbac_list_users_and_groups",
    useMemo(() => ({ context }), [context]),
    namesTick,
  );
  const accountOptions = useMemo(
    () => (accounts.data?.items ?? []).map((a) => `${a.namespace}/${a.name}`).sort((a, b) => a.localeCompare(b)),
    [accounts.data],
  );

  return {
    /** The kind's list: its loading flag and failure. */
    list: kind === "ServiceAccount" ? accounts : names,
    options: kind === "ServiceAccount" ? accountOptions : kind === "User" ? (names.data?.users ?? []) : (names.data?.groups ?? []),
    truncated: kind === "ServiceAccount" ? accounts.data?.truncated : names.data?.truncated,
    anyLoading: accounts.isLoading || names.isLoading,
    reloadKind: () => (kind === "ServiceAccount" ? setAccountsTick((t) => t + 1) : setNamesTick((t) => t + 1)),
    reloadAll: () => {
      setAccountsTick((t) => t + 1);
      setNamesTick((t) => t + 1);
    },
    /** The subject a chosen text names: a loaded ServiceAccount by namespace/name, or any User or Group name. */
    subjectFor: (text: string): Subject | null => {
      if (kind !== "ServiceAccount") return { kind, name: text, namespace: null };
      const found = accounts.data?.items.find((a) => `${a.namespace}/${a.name}` === text);
      return found ? { kind, name: found.name, namespace: found.namespace } : null;
    },
  };
}
