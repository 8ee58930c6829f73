// The RBAC panel's inventory view: the list of one inventory entry in the
// explorer's table, all of it on one page, with the partial-list strip.

import { useMemo, type ReactNode, type RefObject } from "react";
import { kindKey } from "../resourceView/kinds";
import type { ObjectSelection } from "../resourceView/model";
import { useFailureText } from "../resourceView/requests";
import { ResourceTable, tableRowKey } from "../resourceView/ResourceTable";
import type { useTableSettings } from "../resourceView/tableSettings";
import { entryKinds, inventoryTable, partialListText, rbacEntries, type InventoryEntry, type RbacInventoryList } from "./model";

export function InventoryView({
  entry,
  list,
  namespace,
  tableSettings,
  filterRef,
  bodyRef,
  onRefresh,
  opened,
  onOpen,
  now,
  leading,
  label,
}: {
  entry: InventoryEntry;
  list: RbacInventoryList;
  namespace: string | null;
  tableSettings: ReturnType<typeof useTableSettings>;
  filterRef: RefObject<HTMLInputElement | null>;
  bodyRef: RefObject<HTMLDivElement | null>;
  onRefresh: () => void;
  /** The object open in the detail, marked in the table when it is of this entry's kind. */
  opened: ObjectSelection | null;
  onOpen: (s: ObjectSelection) => void;
  now: number;
  leading: ReactNode;
  label: ReactNode;
}) {
  const describeFailure = useFailureText();
  const tableList = useMemo(
    () => ({ data: inventoryTable(entry, list), isLoading: list.isLoading, error: list.error, errorCode: null }),
    [entry, list],
  );
  const kind = entryKinds[entry];
  return (
    <ResourceTable
      title={rbacEntries.find((e) => e.entry === entry)!.label}
      list={tableList}
      describeError={describeFailure}
      pageIndex={0}
      pageKey={`${entry}|${namespace ?? ""}`}
      pageSize={list.items.length}
      setPageSize={() => {}}
      offset={0}
      onFirst={null}
      onPrevious={null}
      onNext={null}
      {...tableSettings}
      freeText={tableSettings.filter}
      filterRef={filterRef}
      bodyRef={bodyRef}
      onRefresh={onRefresh}
      openedRowKey={opened && kindKey(opened.kind) === kindKey(kind) ? tableRowKey(opened) : null}
      onOpen={(r) => onOpen({ kind, namespace: r.namespace, name: r.name })}
      now={now}
      leading={leading}
      label={label}
      hidePaging
      filterTooltip="Filter by name, namespace or any column"
      notice={
        list.truncated ? (
          <div className="partial-strip" data-testid="rbac-partial-list">
            {partialListText(list.limit, list.stopReason)}
          </div>
        ) : null
      }
    />
  );
}
