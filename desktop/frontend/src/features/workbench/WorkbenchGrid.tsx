// The workbench grid: rows of cells with draggable separators, one resizable
// group per grid size so that a new size starts with equal rows and cells.

import type { ReactNode } from "react";
import { Group, Panel, Separator } from "react-resizable-panels";
import { useAppStore } from "../../store/appStore";
import { useCtrlAltHeld } from "./useCtrlAltHeld";
import { WorkbenchCell } from "./WorkbenchCell";
import type { WorkbenchPanel } from "./panels";

export function WorkbenchGrid({ hosts, byId }: { hosts: Map<string, HTMLDivElement>; byId: Map<string, WorkbenchPanel> }) {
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
                      <WorkbenchCell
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
