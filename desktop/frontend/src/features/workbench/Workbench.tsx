// The workbench: a header with the tab strip, the grid of cells (each showing
// the top panel of its stack) and the info bar. Each panel's view is drawn
// once into a host element of its own that moves between cells with the
// panel, so terminals, editors and scrolled tables keep their state.

import { Plus } from "lucide-react";
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { Group, Panel, Separator } from "react-resizable-panels";
import { PanelType } from "../../shared/panel";
import { useAppStore } from "../../store/appStore";
import { NewPanelMenu } from "./NewPanelMenu";
import { workbenchCompanions } from "./panelHost";
import { TabStrip } from "./TabStrip";
import { activatePanel } from "./panelOps";
import { liveIds } from "./panelState";
import type { WorkbenchPanel } from "./panels";

export interface SidebarToggles {
  contextsCollapsed: boolean;
  namespacesCollapsed: boolean;
  expandContexts: () => void;
  expandNamespaces: () => void;
}

/** Keeps one host element per open panel and draws each panel's view into its host. */
function usePanelHosts(panels: readonly WorkbenchPanel[]) {
  const hosts = useRef(new Map<string, HTMLDivElement>());
  const map = hosts.current;
  const open = new Set(panels.map((p) => p.id));
  for (const id of [...map.keys()]) if (!open.has(id)) map.delete(id);
  for (const p of panels) {
    if (!map.has(p.id)) {
      const el = document.createElement("div");
      el.className = "panel-host";
      map.set(p.id, el);
    }
  }
  const portals = panels.map((p) => createPortal(p.view as ReactNode, map.get(p.id)!, p.id));
  return { hosts: map, portals };
}

function HostSlot({ host }: { host: HTMLDivElement }) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const slot = ref.current;
    if (!slot) return;
    slot.appendChild(host);
    return () => {
      if (host.parentElement === slot) slot.removeChild(host);
    };
  }, [host]);
  return <div ref={ref} className="host-slot" />;
}

/** Whether Ctrl and Alt are held (AltGr excluded), followed before other key handlers. */
function useCtrlAltHeld(enabled: boolean): boolean {
  const [held, setHeld] = useState(false);
  useEffect(() => {
    if (!enabled) {
      setHeld(false);
      return;
    }
    const onKey = (e: KeyboardEvent) => setHeld(e.ctrlKey && e.altKey && !e.getModifierState("AltGraph"));
    const onBlur = () => setHeld(false);
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("keyup", onKey, true);
    window.addEventListener("blur", onBlur);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("keyup", onKey, true);
      window.removeEventListener("blur", onBlur);
    };
  }, [enabled]);
  return held;
}

function EmptyCell({ index }: { index: number }) {
  const setFocusedSlotIndex = useAppStore((s) => s.setFocusedSlotIndex);
  return (
    <div className="empty-cell">
      <NewPanelMenu
        className="fill-empty-slot"
        label={`fill-empty-slot-${index}`}
        trigger={<Plus size={20} />}
        before={() => setFocusedSlotIndex(index)}
        withTestIds={false}
      />
      <span className="empty-caption">Empty slot</span>
    </div>
  );
}

function Cell({
  index,
  stack,
  hosts,
  byId,
  showOverlays,
  showNumbers,
  focused,
}: {
  index: number;
  stack: string[];
  hosts: Map<string, HTMLDivElement>;
  byId: Map<string, WorkbenchPanel>;
  showOverlays: boolean;
  showNumbers: boolean;
  focused: boolean;
}) {
  const setFocusedSlotIndex = useAppStore((s) => s.setFocusedSlotIndex);
  const live = liveIds(stack, new Set(byId.keys()));
  return (
    <div
      className="workbench-cell"
      data-workbench-cell={index}
      data-testid={`workbench-cell-${index}`}
      onPointerDown={() => live.length === 0 && setFocusedSlotIndex(index)}
    >
      {live.length === 0 && <EmptyCell index={index} />}
      {live.map((id, i) => {
        const panel = byId.get(id)!;
        const shown = i === 0;
        const activate = () => {
          if (!panel.isActive) activatePanel(id);
        };
        return (
          <div key={id} className={`panel-slot${shown ? "" : " hidden"}`} data-panel-host-slot={shown ? "visible" : "hidden"}>
            {shown ? (
              <div className="cell-panel" data-cell-panel={id} tabIndex={-1} onPointerDown={activate} onFocus={activate}>
                <HostSlot host={hosts.get(id)!} />
              </div>
            ) : (
              <HostSlot host={hosts.get(id)!} />
            )}
          </div>
        );
      })}
      {showOverlays && focused && <div className="cell-focus" data-testid="workbench-cell-focus" />}
      {showOverlays && showNumbers && (
        <span className="cell-number" data-testid={`workbench-cell-number-${index + 1}`}>
          {index + 1}
        </span>
      )}
    </div>
  );
}

function InfoBar() {
  const kvelmHint = useAppStore((s) => s.kvelmHint);
  const active = useAppStore((s) => s.panels.find((p) => p.isActive) ?? null);
  const hint = useAppStore((s) => (active ? (s.panelHints[active.id] ?? "") : ""));
  // The completion list marks its highlighted entry; the info bar shows that entry's description.
  const completion = useAppStore((s) => s.terminalAutocompleteFilteredData.find((i) => i.isCurrent)?.description ?? null);
  const isTerminal = active?.type === PanelType.Terminal;
  return (
    <div className="info-bar workbench-info mono" data-testid="workbench-info-bar">
      {kvelmHint !== "" ? (
        kvelmHint
      ) : (
        <>
          {isTerminal && active.additionalInfo}
          {completion !== null && <span className="info-completion">{completion}</span>}
          {!isTerminal && hint}
        </>
      )}
    </div>
  );
}

function Grid({ hosts, byId }: { hosts: Map<string, HTMLDivElement>; byId: Map<string, WorkbenchPanel> }) {
  const grid = useAppStore((s) => s.gridLayout);
  const cellStacks = useAppStore((s) => s.cellStacks);
  const focusedSlotIndex = useAppStore((s) => s.focusedSlotIndex);
  const cellHints = useAppStore((s) => s.kvelmCellHintsActive);
  const shortcuts = useAppStore((s) => s.enableKeyboardShortcuts);
  const held = useCtrlAltHeld(shortcuts);
  const name = `workbench-grid-${grid.rows}x${grid.cols}`;
  const multi = grid.rows * grid.cols > 1;
  const rows = Array.from({ length: grid.rows }, (_, r) => r);
  const cols = Array.from({ length: grid.cols }, (_, c) => c);
  return (
    <Group
      key={name}
      id={name}
      orientation="vertical"
      className="workbench-grid"
      data-testid="workbench-grid"
      data-grid={`${grid.rows}x${grid.cols}`}
    >
      {rows.map((r) => (
        <RowFragment key={r} first={r === 0}>
          <Panel id={`${name}-row-${r}`} minSize="15px">
            <Group id={`${name}-row-${r}-cells`} orientation="horizontal">
              {cols.map((c) => {
                const index = r * grid.cols + c;
                return (
                  <RowFragment key={c} first={c === 0} vertical>
                    <Panel id={`${name}-cell-${r}-${c}`} minSize="15px">
                      <Cell
                        index={index}
                        stack={cellStacks[index] ?? []}
                        hosts={hosts}
                        byId={byId}
                        showOverlays={multi}
                        showNumbers={cellHints || held}
                        focused={index === focusedSlotIndex}
                      />
                    </Panel>
                  </RowFragment>
                );
              })}
            </Group>
          </Panel>
        </RowFragment>
      ))}
    </Group>
  );
}

function RowFragment({ first, vertical = false, children }: { first: boolean; vertical?: boolean; children: ReactNode }) {
  return (
    <>
      {!first && <Separator className={`workbench-separator ${vertical ? "col-resize" : "row-resize"}`} />}
      {children}
    </>
  );
}

export function Workbench({ sidebars }: { sidebars?: SidebarToggles }) {
  const panels = useAppStore((s) => s.panels);
  const grid = useAppStore((s) => s.gridLayout);
  const starting = useAppStore((s) => s.startingTerminals);
  const { hosts, portals } = usePanelHosts(panels);
  const byId = useMemo(() => new Map(panels.map((p) => [p.id, p])), [panels]);
  const startingTexts = Object.values(starting);
  const startingOne =
    grid.rows * grid.cols === 1 && (startingTexts.length > 0 || panels.some((p) => p.type === PanelType.Terminal && !p.isReady));
  const busy = panels.length === 0 || startingOne;

  return (
    <section className="workbench" data-testid="workbench">
      <header className="workbench-header">
        {sidebars?.contextsCollapsed && (
          <button
            type="button"
            className="strip-button"
            aria-label="contexts-expand"
            title="Expand panel"
            onClick={sidebars.expandContexts}
          >
            »
          </button>
        )}
        <TabStrip />
        {sidebars?.namespacesCollapsed && (
          <button
            type="button"
            className="strip-button"
            aria-label="namespaces-expand"
            title="Expand panel"
            onClick={sidebars.expandNamespaces}
          >
            «
          </button>
        )}
      </header>
      <div className="workbench-body">
        <Group orientation="vertical" id="workbench-body">
          <Panel id="workbench-grid-area" defaultSize="90" minSize="50px">
            {panels.length > 0 && <Grid hosts={hosts} byId={byId} />}
          </Panel>
          <Separator className="workbench-separator row-resize" />
          <Panel id="workbench-info" defaultSize="10" minSize="5px">
            <InfoBar />
          </Panel>
        </Group>
        {busy && (
          <div className="busy-layer" data-testid="workbench-busy">
            <div className="splash-spinner" />
            {startingOne && startingTexts.length > 0 && <div className="busy-text">{startingTexts[0]}</div>}
          </div>
        )}
      </div>
      <div className="panel-views" hidden>
        {portals}
      </div>
      {workbenchCompanions().map((Companion, i) => (
        <Companion key={i} />
      ))}
    </section>
  );
}
