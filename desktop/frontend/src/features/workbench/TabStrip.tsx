// The strip of tabs, one per open panel, with the hidden-tabs menu for those
// that do not fit, the new-panel menu and the split picker at its right end.

import { DropdownMenu, Tooltip } from "radix-ui";
import { ChevronDown, Plus, X } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { visibleText } from "../../shared/outsideText";
import { PanelType } from "../../shared/panel";
import { useAppStore } from "../../store/appStore";
import { registerTourTarget } from "../../shared/tourTargets";
import { NewPanelMenu } from "./NewPanelMenu";
import { PanelIcon } from "./PanelIcon";
import { CellPicker, SplitPicker } from "./Pickers";
import { activatePanel, removePanel } from "./panelOps";
import type { WorkbenchPanel } from "./panels";
import { distinctLabels } from "./tabLabels";
import { splitTabs } from "./tabOverflow";

function useTabLabel(panel: WorkbenchPanel, name: string): string {
  const dirty = useAppStore((s) => panel.type === PanelType.KubeconfigEditor && s.kubeconfigEditorDirtyIds.includes(panel.id));
  return dirty ? `${name} *` : name;
}

function TabContent({
  panel,
  name,
  multiCell,
  measuring = false,
}: {
  panel: WorkbenchPanel;
  name: string;
  multiCell: boolean;
  measuring?: boolean;
}) {
  const label = useTabLabel(panel, name);
  if (measuring) {
    return (
      <>
        <PanelIcon type={panel.type} active={panel.isActive} />
        <span className="tab-label">{label}</span>
        {multiCell && <span className="tab-button" />}
      </>
    );
  }
  return (
    <>
      <PanelIcon type={panel.type} active={panel.isActive} />
      <Tooltip.Root>
        <Tooltip.Trigger asChild>
          <span className="tab-label">{label}</span>
        </Tooltip.Trigger>
        <Tooltip.Portal>
          <Tooltip.Content className="tooltip" side="bottom">
            {label}
          </Tooltip.Content>
        </Tooltip.Portal>
      </Tooltip.Root>
      {multiCell && <CellPicker panelId={panel.id} />}
    </>
  );
}

interface Measured {
  strip: number;
  tabs: Record<string, number>;
  /** The hidden-tabs button's width while it shows, else 0. */
  button: number;
}

function sameMeasure(a: Measured, b: Measured): boolean {
  if (a.strip !== b.strip || a.button !== b.button) return false;
  const ka = Object.keys(a.tabs);
  return ka.length === Object.keys(b.tabs).length && ka.every((k) => a.tabs[k] === b.tabs[k]);
}

export function TabStrip() {
  const panels = useAppStore((s) => s.panels);
  const grid = useAppStore((s) => s.gridLayout);
  const multiCell = grid.rows * grid.cols > 1;
  const stripRef = useRef<HTMLDivElement>(null);
  const measureRef = useRef<HTMLDivElement>(null);
  const [measured, setMeasured] = useState<Measured>({ strip: 0, tabs: {}, button: 0 });
  const newTerminalTarget = registerTourTarget("new-terminal");

  useEffect(() => {
    const strip = stripRef.current;
    const measure = measureRef.current;
    if (!strip || !measure) return;
    const read = () => {
      const tabs: Record<string, number> = {};
      measure.querySelectorAll<HTMLElement>("[data-panel-id]").forEach((el) => {
        tabs[el.dataset.panelId!] = el.getBoundingClientRect().width;
      });
      // The row as if the hidden-tabs button were not there: showing it must not change the split.
      const button = strip.parentElement?.querySelector<HTMLElement>("[aria-label=hidden-panels]");
      const buttonWidth = button ? button.getBoundingClientRect().width : 0;
      const next = { strip: strip.getBoundingClientRect().width + buttonWidth, tabs, button: buttonWidth };
      setMeasured((prev) => (sameMeasure(prev, next) ? prev : next));
    };
    const observer = new ResizeObserver(read);
    observer.observe(strip);
    measure.querySelectorAll("[data-panel-id]").forEach((el) => observer.observe(el));
    read();
    return () => observer.disconnect();
  }, [panels, multiCell]);

  const labels = useMemo(() => distinctLabels(panels), [panels]);
  const nameOf = (p: WorkbenchPanel) => visibleText(labels.get(p.id) ?? p.name);
  const activeId = panels.find((p) => p.isActive)?.id ?? null;
  const split = useMemo(
    () =>
      splitTabs(
        panels.map((p) => p.id),
        activeId,
        measured.tabs,
        measured.strip,
        measured.button || undefined,
      ),
    [panels, activeId, measured],
  );
  const visible = new Set(split.visible);
  const hidden = panels.filter((p) => !visible.has(p.id));

  return (
    <Tooltip.Provider delayDuration={500}>
      <div className="tab-strip">
        <div className="tab-row" ref={stripRef} role="tablist">
          {panels
            .filter((p) => visible.has(p.id))
            .map((p) => (
              <div
                key={p.id}
                role="tab"
                tabIndex={0}
                aria-selected={p.isActive}
                data-testid="panel-tab"
                data-tab-id={p.id}
                className={`panel-tab${p.isActive ? " active" : ""}`}
                onClick={() => activatePanel(p.id)}
                onKeyDown={(e) => {
                  if (e.target === e.currentTarget && (e.key === "Enter" || e.key === " ")) {
                    e.preventDefault();
                    activatePanel(p.id);
                  }
                }}
              >
                <TabContent panel={p} name={nameOf(p)} multiCell={multiCell} />
                <button
                  type="button"
                  className="tab-button"
                  data-testid="panel-close"
                  aria-label={`panel-selector-close-${p.id}`}
                  onClick={(e) => {
                    e.stopPropagation();
                    removePanel(p.id);
                  }}
                >
                  <X size={12} />
                </button>
              </div>
            ))}
        </div>
        <div className="tab-measure" ref={measureRef} aria-hidden inert>
          {panels.map((p) => (
            <div key={p.id} className={`panel-tab${p.isActive ? " active" : ""}`} data-panel-id={p.id}>
              <TabContent panel={p} name={nameOf(p)} multiCell={multiCell} measuring />
              <span className="tab-button">
                <X size={12} />
              </span>
            </div>
          ))}
        </div>
        <div className="strip-end">
          {hidden.length > 0 && (
            <DropdownMenu.Root modal={false}>
              <DropdownMenu.Trigger
                className="strip-button"
                aria-label="hidden-panels"
                title={`${hidden.length} hidden tab${hidden.length === 1 ? "" : "s"}`}
              >
                <ChevronDown size={14} />
                <span className="hidden-count">{hidden.length}</span>
              </DropdownMenu.Trigger>
              <DropdownMenu.Portal>
                <DropdownMenu.Content className="menu overflow-menu" side="bottom" align="end" sideOffset={4}>
                  {hidden.map((p) => (
                    <DropdownMenu.Item key={p.id} className="menu-item overflow-row" onSelect={() => activatePanel(p.id)}>
                      <TabContent panel={p} name={nameOf(p)} multiCell={multiCell} />
                      <button
                        type="button"
                        className="tab-button"
                        aria-label={`overflow-close-${p.id}`}
                        onClick={(e) => {
                          e.stopPropagation();
                          e.preventDefault();
                          removePanel(p.id);
                        }}
                      >
                        <X size={12} />
                      </button>
                    </DropdownMenu.Item>
                  ))}
                </DropdownMenu.Content>
              </DropdownMenu.Portal>
            </DropdownMenu.Root>
          )}
          <NewPanelMenu trigger={<Plus size={14} />} label="select-terminal" triggerRef={newTerminalTarget} withTestIds />
          <SplitPicker />
        </div>
      </div>
    </Tooltip.Provider>
  );
}
