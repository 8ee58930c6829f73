// The workbench: a header with the tab strip, the grid of cells (each showing
// the top panel of its stack) and the info bar. Each panel's view is drawn
// once into a host element of its own that moves between cells with the
// panel, so terminals, editors and scrolled tables keep their state.

import { useMemo } from "react";
import { Group, Panel, Separator } from "react-resizable-panels";
import { PanelType } from "../../shared/panel";
import { useAppStore } from "../../store/appStore";
import { InfoBar } from "./InfoBar";
import { workbenchCompanions } from "./panelHost";
import { TabStrip } from "./TabStrip";
import { usePanelHosts } from "./usePanelHosts";
import { WorkbenchGrid } from "./WorkbenchGrid";

export interface SidebarToggles {
  contextsCollapsed: boolean;
  namespacesCollapsed: boolean;
  expandContexts: () => void;
  expandNamespaces: () => void;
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
            {panels.length > 0 && <WorkbenchGrid hosts={hosts} byId={byId} />}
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
