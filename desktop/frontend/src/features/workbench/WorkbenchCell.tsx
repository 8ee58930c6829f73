// One cell of the workbench grid: a slot per live panel of its stack, the
// shown one on top and taking input, or the empty cell's menu; with its focus
// frame and number while the grid has more than one cell.

import { Plus } from "lucide-react";
import { useLayoutEffect, useRef } from "react";
import { useAppStore } from "../../store/appStore";
import { NewPanelMenu } from "./NewPanelMenu";
import { activatePanel } from "./panelOps";
import { liveIds } from "./panelState";
import type { WorkbenchPanel } from "./panels";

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

export function WorkbenchCell({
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
