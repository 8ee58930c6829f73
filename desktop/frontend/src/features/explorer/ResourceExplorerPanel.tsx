// The resource explorer panel: kinds on the left, the table of the chosen
// kind in the centre, the opened object on the right.

import { useCallback, useMemo, useRef, useState } from "react";
import { rbacAccessView } from "../resourceView/rbacLinks";
import { ExplorerLayout, NarrowPicker } from "../resourceView/ExplorerLayout";
import { parseTableFilter } from "../resourceView/filter";
import { useElementSize, useNow } from "../resourceView/hooks";
import { moveHistory, pushHistory } from "../resourceView/history";
import {
  collapsedKindGroups,
  defaultExplorerKind,
  kindGroups,
  kindKey,
  kindRef,
  kindTestId,
  navKey,
  searchKinds,
} from "../resourceView/kinds";
import { cursorFor, emptyHistory, firstPage, type DetailHistory, type ObjectSelection, type PageCursor } from "../resourceView/model";
import { NavTree, type NavItem } from "../resourceView/NavTree";
import { ObjectDetailView } from "../resourceView/ObjectDetailView";
import { NoCluster, usePanelPin, useReloadAfterKubeconfigChange } from "../resourceView/panelPin";
import { PanelServerContext, PanelSetupFailureContext, PanelSourceContext, useExplorerRequest } from "../resourceView/requests";
import { ResourceTable, tableRowKey } from "../resourceView/ResourceTable";
import { initialTableSettings, useTableSettings, type TableSettings } from "../resourceView/tableSettings";
import { PinButton, PinnedContextLabel } from "../../shared/ui";
import { WhoCanButton } from "../resourceView/WhoCanButton";
import type { ExplorerKind } from "../../ipc/explorerWire";
import "../resourceView/resourceView.css";
import { failureSentence } from "../../shared/failureText";

interface PanelSettings extends TableSettings {
  kind: ExplorerKind;
  pageSize: number;
}

export function ResourceExplorerPanel() {
  const pin = usePanelPin();
  const [settings, setSettings] = useState<PanelSettings>({
    ...initialTableSettings,
    kind: defaultExplorerKind,
    pageSize: 100,
  });
  const hasCluster = pin.context !== null && pin.context !== "";
  if (!hasCluster) {
    return (
      <div className="explorer-layout resourceExplorerPanel" data-testid="resource-explorer">
        <NoCluster subject="The resource explorer" />
      </div>
    );
  }
  return (
    <PanelSourceContext.Provider value={pin.source}>
      <PanelServerContext.Provider value={pin.server}>
        <PanelSetupFailureContext.Provider value={pin.setupFailure}>
          <ExplorerBody key={`${pin.refreshKey}|${pin.context}`} pin={pin} settings={settings} setSettings={setSettings} />
        </PanelSetupFailureContext.Provider>
      </PanelServerContext.Provider>
    </PanelSourceContext.Provider>
  );
}

function ExplorerBody({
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
  const [cursorState, setCursor] = useState<PageCursor>(firstPage(""));
  const [root, setRoot] = useState<HTMLDivElement | null>(null);
  const filterRef = useRef<HTMLInputElement | null>(null);
  const searchRef = useRef<HTMLInputElement | null>(null);
  const bodyRef = useRef<HTMLDivElement | null>(null);
  const listRef = useRef<HTMLDivElement | null>(null);
  const now = useNow();
  const width = useElementSize(root, "clientWidth");
  const narrow = width > 0 && width < 760;
  const update = (patch: Partial<PanelSettings>) => setSettings((s) => ({ ...s, ...patch }));

  const { kind } = settings;
  const tableSettings = useTableSettings(settings, setSettings, kindKey(kind));
  const namespace = kind.namespaced ? (pin.namespace ? pin.namespace : "default") : null;
  const filter = useMemo(() => parseTableFilter(settings.filter), [settings.filter]);
  const queryKey = JSON.stringify([kindKey(kind), namespace, filter.labelSelector, filter.fieldSelector, settings.pageSize]);
  const cursor = cursorFor(cursorState, queryKey);
  const pageIndex = cursor.tokens.length - 1;
  const offset = cursor.offsets[pageIndex];
  const continueToken = cursor.tokens[pageIndex];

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

  const onNext = nextToken
    ? () =>
        setCursor({
          queryKey,
          tokens: [...cursor.tokens, nextToken],
          offsets: [...cursor.offsets, offset + (list.data?.rows.length ?? 0)],
        })
    : null;
  const onPrevious =
    pageIndex > 0 ? () => setCursor({ queryKey, tokens: cursor.tokens.slice(0, -1), offsets: cursor.offsets.slice(0, -1) }) : null;
  const onFirst = pageIndex > 0 ? () => setCursor(firstPage(queryKey)) : null;

  const kindItems = useMemo(() => kinds.data?.items ?? [], [kinds.data]);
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
  const selectKind = (key: string) => {
    const found = [...kindItems].reverse().find((k) => navKey(k) === key);
    if (found) update({ kind: found });
    setPickerOpen(false);
  };

  const opened = history.index >= 0 ? history.entries[history.index] : null;
  const openedRowKey = opened && kindKey(opened.kind) === kindKey(kind) ? tableRowKey(opened) : null;
  const open = (s: ObjectSelection) => setHistory((h) => pushHistory(h, s));
  const closeDetail = () => setHistory(emptyHistory);

  const focusKindSearch = () => {
    if (narrow) setPickerOpen(true);
    else searchRef.current?.focus();
  };

  const onKeyDown = (e: React.KeyboardEvent<HTMLDivElement>) => {
    const target = e.target as HTMLElement;
    const inText = target.tagName === "INPUT" || target.tagName === "TEXTAREA" || target.isContentEditable;
    if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "k") {
      e.preventDefault();
      focusKindSearch();
      return;
    }
    if (e.key === "Escape") {
      if (inText) target.blur();
      else closeDetail();
      return;
    }
    if (inText) return;
    if (e.key === "/") {
      e.preventDefault();
      filterRef.current?.focus();
      return;
    }
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    const onList = target === listRef.current;
    const onBody = target === bodyRef.current;
    if (onList && (e.key === "ArrowRight" || e.key === "l") && bodyRef.current) {
      e.preventDefault();
      bodyRef.current.focus();
    } else if (onBody && (e.key === "h" || (e.key === "ArrowLeft" && bodyRef.current!.scrollLeft === 0)) && listRef.current) {
      e.preventDefault();
      listRef.current.focus();
    }
  };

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
