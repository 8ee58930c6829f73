// The body of a resource explorer panel with a cluster: the kinds list, the table of the chosen
// kind and the opened object. It is built again whenever the panel's context or refresh key changes.

import { useMemo, useState } from "react";
import { rbacAccessView } from "../resourceView/rbacLinks";
import { ExplorerLayout, NarrowPicker } from "../resourceView/ExplorerLayout";
import { parseTableFilter } from "../resourceView/filter";
import { useElementSize, useNow } from "../resourceView/hooks";
import { moveHistory, pushHistory } from "../resourceView/history";
import { collapsedKindGroups, kindKey, kindRef, navKey } from "../resourceView/kinds";
import { emptyHistory, type DetailHistory, type ObjectSelection } from "../resourceView/model";
import { NavTree } from "../resourceView/NavTree";
import { ObjectDetailView } from "../resourceView/ObjectDetailView";
import { useReloadAfterKubeconfigChange, type usePanelPin } from "../resourceView/panelPin";
import { useExplorerRequest } from "../resourceView/requests";
import { ResourceTable, tableRowKey } from "../resourceView/ResourceTable";
import { useTableSettings, type TableSettings } from "../resourceView/tableSettings";
import { PinButton, PinnedContextLabel } from "../../shared/ui";
import { WhoCanButton } from "../resourceView/WhoCanButton";
import type { ExplorerKind } from "../../ipc/explorerWire";
import { failureSentence } from "../../shared/failureText";
import { useExplorerKeys } from "./useExplorerKeys";
import { useKindNav } from "./useKindNav";
import { usePageCursor } from "./usePageCursor";

export interface PanelSettings extends TableSettings {
  kind: ExplorerKind;
  pageSize: number;
}

export function ExplorerBody({
  pin,
  settings,
  setSettings,
}: {
  pin: ReturnType<typeof usePanelPin>;
  settings: PanelSettings;
  setSettings: React.Dispatch<React.SetStateAction<PanelSettings>>;
}) {
  const [tick, setTick] = useState(0);
  const [history, setHistory] = useState<DetailHistory>(emptyHistory);
  const [pickerOpen, setPickerOpen] = useState(false);
  const [root, setRoot] = useState<HTMLDivElement | null>(null);
  const now = useNow();
  const width = useElementSize(root, "clientWidth");
  const narrow = width > 0 && width < 760;
  const update = (patch: Partial<PanelSettings>) => setSettings((s) => ({ ...s, ...patch }));

  const { kind } = settings;
  const tableSettings = useTableSettings(settings, setSettings, kindKey(kind));
  const namespace = kind.namespaced ? (pin.namespace ? pin.namespace : "default") : null;
  const filter = useMemo(() => parseTableFilter(settings.filter), [settings.filter]);
  const queryKey = JSON.stringify([kindKey(kind), namespace, filter.labelSelector, filter.fieldSelector, settings.pageSize]);
  const { pageIndex, offset, continueToken, nextPage, onPrevious, onFirst } = usePageCursor(queryKey);

  const kinds = useExplorerRequest("resource_explorer_list_kinds", { context: pin.context }, tick);
  const listArgs = useMemo(
    () => ({
      request: {
        kind: kindRef(kind),
        namespace,
        labelSelector: filter.labelSelector,
        fieldSelector: filter.fieldSelector,
        pageSize: settings.pageSize,
        continueToken,
      },
      context: pin.context,
    }),
    [kind, namespace, filter.labelSelector, filter.fieldSelector, settings.pageSize, continueToken, pin.context],
  );
  const list = useExplorerRequest("resource_explorer_list", listArgs, tick);
  useReloadAfterKubeconfigChange(kinds.error !== null || list.error !== null, pin.server, () => setTick((t) => t + 1));
  const nextToken = !list.isLoading ? (list.data?.continueToken ?? null) : null;
  const onNext = nextPage(nextToken, list.data?.rows.length ?? 0);
  const { kindItems, groups, search } = useKindNav(kinds.data?.items);
  const selectKind = (key: string) => {
    const found = [...kindItems].reverse().find((k) => navKey(k) === key);
    if (found) update({ kind: found });
    setPickerOpen(false);
  };

  const opened = history.index >= 0 ? history.entries[history.index] : null;
  const openedRowKey = opened && kindKey(opened.kind) === kindKey(kind) ? tableRowKey(opened) : null;
  const open = (s: ObjectSelection) => setHistory((h) => pushHistory(h, s));
  const closeDetail = () => setHistory(emptyHistory);

  const { onKeyDown, filterRef, searchRef, bodyRef, listRef } = useExplorerKeys(narrow, setPickerOpen, closeDetail);

  const tree = (
    <NavTree
      groups={groups}
      selectedKey={navKey(kind)}
      onSelect={selectKind}
      search={search}
      searchPlaceholder="Jump to kind (Ctrl+K)"
      searchLabel="explorer-kind-search"
      searchRef={searchRef}
      listRef={listRef}
      defaultCollapsed={collapsedKindGroups}
      loading={kinds.isLoading}
      error={kinds.error}
      onRetry={() => setTick((t) => t + 1)}
      noMatchText="No matching kinds."
      footer={kinds.data?.truncated ? <div className="warn-note small">Some kinds were omitted (discovery limit reached).</div> : null}
    />
  );

  const table = (
    <ResourceTable
      title={kind.kind}
      list={list}
      describeError={(raw) => failureSentence(raw, pin.server, pin.setupFailure)}
      pageIndex={pageIndex}
      pageKey={`${queryKey}|${pageIndex}`}
      pageSize={settings.pageSize}
      setPageSize={(n) => update({ pageSize: n })}
      offset={offset}
      onFirst={onFirst}
      onPrevious={onPrevious}
      onNext={onNext}
      {...tableSettings}
      freeText={filter.freeText}
      filterRef={filterRef}
      bodyRef={bodyRef}
      onRefresh={() => setTick((t) => t + 1)}
      openedRowKey={openedRowKey}
      onOpen={(r) => open({ kind: kindRef(kind), namespace: r.namespace, name: r.name })}
      now={now}
      leading={
        narrow ? (
          <NarrowPicker
            open={pickerOpen}
            onOpenChange={setPickerOpen}
            label="Kinds"
            ariaLabel="explorer-kind-picker"
            width={260}
            height={420}
            focusTarget={searchRef}
          >
            {tree}
          </NarrowPicker>
        ) : undefined
      }
      label={
        <>
          <PinButton isPinned={pin.isPinned} onToggle={pin.toggle} subject="resource-explorer" />
          {pin.isPinned && pin.context !== null && <PinnedContextLabel context={pin.context} />}
        </>
      }
      errorActions={
        <WhoCanButton
          errorCode={list.errorCode}
          kind={kind}
          namespaced={kind.namespaced}
          verb="list"
          namespace={namespace}
          context={pin.context}
          isPinned={pin.isPinned}
        />
      }
    />
  );

  const detail = opened ? (
    <ObjectDetailView
      selection={opened}
      context={pin.context}
      isPinned={pin.isPinned}
      refreshTick={tick}
      canBack={history.index > 0}
      canForward={history.index < history.entries.length - 1}
      onBack={() => setHistory((h) => moveHistory(h, -1))}
      onForward={() => setHistory((h) => moveHistory(h, 1))}
      onNavigate={open}
      onClose={closeDetail}
      kinds={kinds.data?.items}
      renderAccess={rbacAccessView() ?? undefined}
    />
  ) : null;

  return (
    <ExplorerLayout
      rootRef={setRoot}
      narrow={narrow}
      sidebar={narrow ? null : tree}
      centre={table}
      detail={detail}
      className="resourceExplorerPanel"
      testId="resource-explorer"
      onKeyDown={onKeyDown}
      focusTarget={() => bodyRef.current}
    />
  );
}
