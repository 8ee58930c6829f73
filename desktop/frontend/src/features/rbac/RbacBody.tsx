// The RBAC panel's body for one context: the navigation, the inventory list of
// the last inventory entry shown with its object detail, and the analysis
// views, each kept alive once visited.

import { useCallback, useRef, useState } from "react";
import { ExplorerLayout, NarrowPicker } from "../resourceView/ExplorerLayout";
import { useElementSize, useNow } from "../resourceView/hooks";
import { pushHistory } from "../resourceView/history";
import type { ObjectSelection } from "../resourceView/model";
import { useReloadAfterKubeconfigChange, type usePanelPin } from "../resourceView/panelPin";
import { WhoCanHandlerContext } from "../resourceView/rbacLinks";
import { useTableSettings, type TableSettings } from "../resourceView/tableSettings";
import { PinButton, PinnedContextLabel } from "../../shared/ui";
import { AnalysisSlot } from "./AnalysisSlot";
import { InventoryDetail } from "./InventoryDetail";
import { InventoryView } from "./InventoryView";
import { entryOfKind, isInventoryEntry, namespacedEntries, type InventoryEntry, type RbacEntry, type WhoCanQuery } from "./model";
import { onPanelKey } from "./panelKeys";
import { RbacNavTree } from "./RbacNavTree";
import { SubjectAccessView } from "./SubjectAccessView";
import { useDetailHistories } from "./useDetailHistories";
import { useInventory } from "./useInventory";
import { WhoCanView } from "./WhoCanView";

/** What the panel keeps across rebuilds of its body: the current entry and the table's settings. */
export interface PanelSettings extends TableSettings {
  entry: RbacEntry;
}

export function RbacBody({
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
  const { history, opened, setHistory, closeDetail } = useDetailHistories(settings.entry);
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

  const choose = (key: string) => {
    const e = key as RbacEntry;
    update({ entry: e });
    if (isInventoryEntry(e)) setLastInventory(e);
    else setVisited((v) => (v.has(e) ? v : new Set([...v, e])));
    setPickerOpen(false);
  };

  const openInEntry = (s: ObjectSelection) => {
    const target = entryOfKind(s.kind.kind);
    if (!target) return;
    update({ entry: target });
    setLastInventory(target);
    setHistory(target, (h) => pushHistory(h, s));
  };

  const onKeyDown = (e: React.KeyboardEvent<HTMLDivElement>) =>
    onPanelKey(e, {
      narrow,
      inventory: isInventoryEntry(entry),
      openPicker: () => setPickerOpen(true),
      searchRef,
      filterRef,
      closeDetail,
    });

  const tree = <RbacNavTree entry={entry} onSelect={choose} searchRef={searchRef} />;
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

  const inventory = (
    <InventoryView
      entry={lastInventory}
      list={list}
      namespace={namespace}
      tableSettings={tableSettings}
      filterRef={filterRef}
      bodyRef={bodyRef}
      onRefresh={() => setTick((t) => t + 1)}
      opened={opened}
      onOpen={(s) => setHistory(lastInventory, (h) => pushHistory(h, s))}
      now={now}
      // one picker at a time: while an analysis view shows, its toolbar holds it (two would
      // each close the other's popover)
      leading={isInventoryEntry(entry) ? picker : null}
      label={pinControls}
    />
  );

  const detail =
    opened && isInventoryEntry(entry) ? (
      <InventoryDetail
        entry={entry}
        history={history}
        opened={opened}
        items={list.items}
        context={pin.context}
        isPinned={pin.isPinned}
        refreshTick={tick}
        setHistory={(f) => setHistory(entry, f)}
        onClose={closeDetail}
        onOpenLink={openInEntry}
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
