// The RBAC panel's navigation: the inventory entries and the analysis views in
// two groups, with the search that jumps to one.

import { useCallback, useMemo, type RefObject } from "react";
import { NavTree, type NavItem } from "../resourceView/NavTree";
import { rbacEntries, searchEntries, type RbacEntry } from "./model";

export function RbacNavTree({
  entry,
  onSelect,
  searchRef,
}: {
  entry: RbacEntry;
  onSelect: (key: string) => void;
  searchRef: RefObject<HTMLInputElement | null>;
}) {
  const groups = useMemo(
    () =>
      (["Resources", "Analysis"] as const).map((g) => ({
        title: g,
        items: rbacEntries.filter((e) => e.group === g).map((e): NavItem => ({ key: e.entry, label: e.label, testId: e.testId })),
      })),
    [],
  );
  const search = useCallback((q: string) => searchEntries(q).map((e): NavItem => ({ key: e.entry, label: e.label, testId: e.testId })), []);
  return (
    <NavTree
      groups={groups}
      selectedKey={entry}
      onSelect={onSelect}
      search={search}
      searchPlaceholder={"Jump to (" + "Ctrl" + "+K)"}
      searchLabel="rbac-nav-search"
      searchRef={searchRef}
      defaultCollapsed={[]}
      loading={false}
      error={null}
      noMatchText="No matching entries."
    />
  );
}
