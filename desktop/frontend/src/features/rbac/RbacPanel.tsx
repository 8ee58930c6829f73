// The RBAC viewer panel: the inventory lists of roles, bindings and service
// accounts with the object detail, and the two analysis views (a subject's
// access with its permission matrix, and who can do a given thing).

import { useCallback, useMemo, useRef, useState } from "react";
import { ExplorerLayout, NarrowPicker } from "../resourceView/ExplorerLayout";
import { useElementSize, useNow } from "../resourceView/hooks";
import { moveHistory, pushHistory } from "../resourceView/history";
import { kindKey } from "../resourceView/kinds";
import { emptyHistory, type DetailHistory, type ObjectSelection } from "../resourceView/model";
import { NavTree, type NavItem } from "../resourceView/NavTree";
import { ObjectDetailView } from "../resourceView/ObjectDetailView";
import {
  PanelServerContext,
  PanelSetupFailureContext,
  PanelSourceContext,
  useFailureText,
  type RequestState,
} from "../resourceView/requests";
import { NoCluster, usePanelPin, useReloadAfterKubeconfigChange } from "../resourceView/panelPin";
import { ResourceTable, tableRowKey } from "../resourceView/ResourceTable";
import { initialTableSettings, useTableSettings, type TableSettings } from "../resourceView/tableSettings";
import { PinButton, PinnedContextLabel } from "../../shared/ui";
import "../resourceView/resourceView.css";
import {
  emptyInventoryList,
  entryKinds,
  entryOfKind,
  fallbackSections,
  inventoryTable,
  isInventoryEntry,
  namespacedEntries,
  partialListText,
  rbacEntries,
  searchEntries,
  type InventoryEntry,
  type RbacEntry,
  type RbacInventoryList,
  type RbacPanelInitial,
  type WhoCanQuery,
} from "./model";
import { useRbacRequest, type RbacCommand } from "./requests";
import { SubjectAccessView } from "./SubjectAccessView";
import { SubjectBindingsList } from "./SubjectBindingsList";
import { WhoCanHandlerContext } from "../resourceView/rbacLinks";
import { WhoCanView } from "./WhoCanView";
import "./rbac.css";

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
function useInventory(entry: InventoryEntry, namespace: string | null, context: string | null, tick: number): RbacInventoryList {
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

interface PanelSettings extends TableSettings {
  entry: RbacEntry;
}

export function RbacPanel({ panelId, initial }: { panelId: string; initial?: RbacPanelInitial }) {
  const pin = usePanelPin(initial?.pin ?? null);
  const [settings, setSettings] = useState<PanelSettings>({
    ...initialTableSettings,
    entry: initial?.whoCan ? "WhoCan" : "Roles",
  });
  if (pin.context === null || pin.context === "") {
    return (
      <div className="explorer-layout rbacPanel" data-testid="rbac-panel">
        <NoCluster subject="RBAC" />
      </div>
    );
  }
  return (
    <PanelSourceContext.Provider value={pin.source}>
      <PanelServerContext.Provider value={pin.server}>
        <PanelSetupFailureContext.Provider value={pin.setupFailure}>
          <RbacBody
            key={`${pin.refreshKey}-${pin.context}`}
            pin={pin}
            panelId={panelId}
            settings={settings}
            setSettings={setSettings}
            initialWhoCan={pin.refreshKey === 0 ? (initial?.whoCan ?? null) : null}
          />
        </PanelSetupFailureContext.Provider>
      </PanelServerContext.Provider>
    </PanelSourceContext.Provider>
  );
}

function RbacBody({
  pin,
  panelId,
  settings,
  setSettings,
  initialWhoCan,
}: {
  pin: ReturnType<typeof usePanelPin>;
  panelId: string;
  settings: PanelSettings;
  setSettings: React.Dispatch<React.SetStateAction<PanelSettings>>;
  initialWhoCan: WhoCanQuery | null;
}) {
  const [lastInventory, setLastInventory] = useState<InventoryEntry>(isInventoryEntry(settings.entry) ? settings.entry : "Roles");
  const tableSettings = useTableSettings(settings, setSettings, lastInventory);
  const [tick, setTick] = useState(0);
  const [histories, setHistories] = useState<Partial<Record<InventoryEntry, DetailHistory>>>({});
  const [pickerOpen, setPickerOpen] = useState(false);
  const [visited, setVisited] = useState<Set<RbacEntry>>(() => new Set(isInventoryEntry(settings.entry) ? [] : [settings.entry]));
  const [whoCan, setWhoCan] = useState<{ query: WhoCanQuery | null; seq: number }>({ query: initialWhoCan, seq: 0 });
  const [root, setRoot] = useState<HTMLDivElement | null>(null);
  const filterRef = useRef<HTMLInputElement | null>(null);
  const searchRef = useRef<HTMLInputElement | null>(null);
  const bodyRef = useRef<HTMLDivElement | null>(null);
  // Ages show only in the inventory table.
  const now = useNow(undefined, isInventoryEntry(settings.entry));
  const width = useElementSize(root, "clientWidth");
  const narrow = width > 0 && width < 760;
  const compact = width > 0 && width < 600;
  const update = (patch: Partial<PanelSettings>) => setSettings((s) => ({ ...s, ...patch }));
  const entry = settings.entry;
  const namespace = pin.namespace;

  const list = useInventory(lastInventory, namespacedEntries.includes(lastInventory) ? namespace : null, pin.context, tick);
  useReloadAfterKubeconfigChange(list.error !== null, pin.server, () => setTick((t) => t + 1));
  const describeFailure = useFailureText();
  const tableList = useMemo(
    () => ({ data: inventoryTable(lastInventory, list), isLoading: list.isLoading, error: list.error, errorCode: null }),
    [lastInventory, list],
  );

  const choose = (key: string) => {
    const e = key as RbacEntry;
    update({ entry: e });
    if (isInventoryEntry(e)) setLastInventory(e);
    else setVisited((v) => (v.has(e) ? v : new Set([...v, e])));
    setPickerOpen(false);
  };

  const groups = useMemo(
    () =>
      (["Resources", "Analysis"] as const).map((g) => ({
        title: g,
        items: rbacEntries.filter((e) => e.group === g).map((e): NavItem => ({ key: e.entry, label: e.label, testId: e.testId })),
      })),
    [],
  );
  const search = useCallback((q: string) => searchEntries(q).map((e): NavItem => ({ key: e.entry, label: e.label, testId: e.testId })), []);

  const history = isInventoryEntry(entry) ? (histories[entry] ?? emptyHistory) : emptyHistory;
  const opened = history.index >= 0 ? history.entries[history.index] : null;
  const setHistory = (e: InventoryEntry, f: (h: DetailHistory) => DetailHistory) =>
    setHistories((all) => ({ ...all, [e]: f(all[e] ?? emptyHistory) }));
  const openInEntry = (s: ObjectSelection) => {
    const target = entryOfKind(s.kind.kind);
    if (!target) return;
    update({ entry: target });
    setLastInventory(target);
    setHistory(target, (h) => pushHistory(h, s));
  };
  const closeDetail = () => {
    if (isInventoryEntry(entry)) setHistories((all) => ({ ...all, [entry]: emptyHistory }));
  };

  const onKeyDown = (e: React.KeyboardEvent<HTMLDivElement>) => {
    const target = e.target as HTMLElement;
    const inText = target.tagName === "INPUT" || target.tagName === "TEXTAREA" || target.isContentEditable;
    if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "k") {
      e.preventDefault();
      if (narrow) setPickerOpen(true);
      else searchRef.current?.focus();
      return;
    }
    if (e.key === "Escape") {
      if (inText) target.blur();
      else if (isInventoryEntry(entry)) closeDetail();
      return;
    }
    if (!inText && e.key === "/" && isInventoryEntry(entry)) {
      e.preventDefault();
      filterRef.current?.focus();
    }
  };

  const tree = (
    <NavTree
      groups={groups}
      selectedKey={entry}
      onSelect={choose}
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

  const picker = narrow ? (
    <NarrowPicker
      open={pickerOpen}
      onOpenChange={setPickerOpen}
      label="Views"
      ariaLabel="rbac-nav-picker"
      width={240}
      height={320}
      focusTarget={searchRef}
    >
      {tree}
    </NarrowPicker>
  ) : null;
  const pinControls = (
    <>
      {pin.isPinned && pin.context !== null && <PinnedContextLabel context={pin.context} />}
      <PinButton isPinned={pin.isPinned} onToggle={pin.toggle} subject="rbac-panel" />
    </>
  );

  const kind = entryKinds[lastInventory];
  const inventory = (
    <ResourceTable
      title={rbacEntries.find((e) => e.entry === lastInventory)!.label}
      list={tableList}
      describeError={describeFailure}
      pageIndex={0}
      pageKey={`${lastInventory}|${namespace ?? ""}`}
      pageSize={list.items.length}
      setPageSize={() => {}}
      offset={0}
      onFirst={null}
      onPrevious={null}
      onNext={null}
      {...tableSettings}
      freeText={settings.filter}
      filterRef={filterRef}
      bodyRef={bodyRef}
      onRefresh={() => setTick((t) => t + 1)}
      openedRowKey={opened && kindKey(opened.kind) === kindKey(kind) ? tableRowKey(opened) : null}
      onOpen={(r) => setHistory(lastInventory, (h) => pushHistory(h, { kind, namespace: r.namespace, name: r.name }))}
      now={now}
      // one picker at a time: while an analysis view shows, its toolbar holds it (two would
      // each close the other's popover)
      leading={isInventoryEntry(entry) ? picker : null}
      label={pinControls}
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

  const openedItem =
    opened && isInventoryEntry(entry) && kindKey(opened.kind) === kindKey(entryKinds[entry])
      ? list.items.find((i) => i.name === opened.name && ((i as { namespace?: string }).namespace ?? null) === opened.namespace)
      : undefined;
  const detail =
    opened && isInventoryEntry(entry) ? (
      <ObjectDetailView
        selection={opened}
        context={pin.context}
        isPinned={pin.isPinned}
        refreshTick={tick}
        canBack={history.index > 0}
        canForward={history.index < history.entries.length - 1}
        onBack={() => setHistory(entry, (h) => moveHistory(h, -1))}
        onForward={() => setHistory(entry, (h) => moveHistory(h, 1))}
        onNavigate={(s) => setHistory(entry, (h) => pushHistory(h, s))}
        onClose={closeDetail}
        fallbackSections={openedItem ? fallbackSections(entry, openedItem) : undefined}
        renderAccess={({ name, namespace: ns, context, refreshTick, onRetry }) => (
          <SubjectBindingsList
            subject={{ kind: "ServiceAccount", name, namespace: ns }}
            context={context}
            refresh={refreshTick}
            onRetry={onRetry}
            onOpen={openInEntry}
          />
        )}
      />
    ) : null;

  const toolbarExtras = (
    <>
      {picker}
      {pinControls}
    </>
  );
  const centre = (
    <>
      <div className="rbac-centre" hidden={!isInventoryEntry(entry)}>
        {inventory}
      </div>
      {visited.has("SubjectAccess") && (
        <AnalysisSlot visible={entry === "SubjectAccess"} namespace={namespace}>
          {(ns) => (
            <SubjectAccessView
              context={pin.context}
              namespace={ns}
              panelId={panelId}
              onOpen={openInEntry}
              toolbarExtras={entry === "SubjectAccess" ? toolbarExtras : null}
              compact={compact}
            />
          )}
        </AnalysisSlot>
      )}
      {visited.has("WhoCan") && (
        <AnalysisSlot visible={entry === "WhoCan"} namespace={namespace}>
          {(ns) => (
            <WhoCanView
              key={whoCan.seq}
              context={pin.context}
              namespace={ns}
              initial={whoCan.query}
              toolbarExtras={entry === "WhoCan" ? toolbarExtras : null}
              compact={compact}
            />
          )}
        </AnalysisSlot>
      )}
    </>
  );

  const onWhoCan = useCallback(
    (query: WhoCanQuery) => {
      setWhoCan((w) => ({ query, seq: w.seq + 1 }));
      setVisited((v) => (v.has("WhoCan") ? v : new Set([...v, "WhoCan"])));
      setSettings((s) => ({ ...s, entry: "WhoCan" }));
    },
    [setSettings],
  );

  return (
    <WhoCanHandlerContext.Provider value={onWhoCan}>
      <ExplorerLayout
        rootRef={setRoot}
        narrow={narrow}
        sidebar={narrow ? null : tree}
        centre={centre}
        detail={detail}
        className="rbacPanel"
        testId="rbac-panel"
        onKeyDown={onKeyDown}
        focusTarget={() => bodyRef.current}
      />
    </WhoCanHandlerContext.Provider>
  );
}

/** Keeps a hidden view alive with the namespace it last saw while visible. */
function AnalysisSlot({
  visible,
  namespace,
  children,
}: {
  visible: boolean;
  namespace: string | null;
  children: (namespace: string | null) => React.ReactNode;
}) {
  const seen = useRef(namespace);
  if (visible) seen.current = namespace;
  return (
    <div className="rbac-centre" hidden={!visible}>
      {children(seen.current)}
    </div>
  );
}
