// The kinds list of the explorer's navigation: the cluster's kinds by category, and the kind search.

import { useCallback, useMemo } from "react";
import type { ExplorerKind } from "../../ipc/explorerWire";
import { kindGroups, kindTestId, navKey, searchKinds } from "../resourceView/kinds";
import type { NavItem } from "../resourceView/NavTree";

export function useKindNav(kinds: ExplorerKind[] | undefined) {
  const kindItems = useMemo(() => kinds ?? [], [kinds]);
  const groups = useMemo(
    () =>
      kindGroups(kindItems).map((g) => ({
        title: g.title,
        items: g.kinds.map((k): NavItem => ({
          key: navKey(k),
          label: k.kind,
          secondary: g.title === "Custom Resources" && k.group ? k.group : undefined,
          testId: kindTestId(k),
        })),
      })),
    [kindItems],
  );
  const search = useCallback(
    (q: string) =>
      searchKinds(kindItems, q).map((k): NavItem => ({
        key: navKey(k),
        label: k.kind,
        secondary: k.group || undefined,
        testId: kindTestId(k),
      })),
    [kindItems],
  );
  return { kindItems, groups, search };
}
