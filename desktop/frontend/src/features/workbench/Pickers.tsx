// The split picker (grid size) and a panel's cell picker.

import { Popover } from "radix-ui";
import { LayoutGrid } from "lucide-react";
import { useState } from "react";
import { useAppStore } from "../../store/appStore";

export function SplitPicker() {
  const grid = useAppStore((s) => s.gridLayout);
  const setGridLayout = useAppStore((s) => s.setGridLayout);
  const [open, setOpen] = useState(false);
  const [pointed, setPointed] = useState<{ rows: number; cols: number } | null>(null);
  const shown = pointed ?? grid;
  return (
    <Popover.Root open={open} onOpenChange={(o) => (setOpen(o), setPointed(null))}>
      <Popover.Trigger className="strip-button" aria-label="split-panel-layout" title="Split layout">
        <LayoutGrid size={14} />
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content
          className="popover"
          side="bottom"
          align="end"
          sideOffset={4}
          onOpenAutoFocus={(e) => {
            // The popover would focus the first square, which reads as pointing at 1 x 1: start
            // on the square of the current layout instead.
            e.preventDefault();
            const current = (e.currentTarget as HTMLElement).querySelector<HTMLElement>(
              `[aria-label="split-${grid.rows}-by-${grid.cols}"]`,
            );
            current?.focus();
          }}
        >
          <div className="picker-grid" aria-label="split-layout-picker" role="group" onPointerLeave={() => setPointed(null)}>
            {[1, 2, 3].flatMap((r) =>
              [1, 2, 3].map((c) => (
                <button
                  key={`${r}-${c}`}
                  type="button"
                  className={`picker-square${r <= shown.rows && c <= shown.cols ? " highlighted" : ""}`}
                  aria-label={`split-${r}-by-${c}`}
                  data-highlighted={r <= shown.rows && c <= shown.cols ? "true" : undefined}
                  onPointerEnter={() => setPointed({ rows: r, cols: c })}
                  onFocus={() => setPointed({ rows: r, cols: c })}
                  onClick={() => {
                    setGridLayout({ rows: r, cols: c });
                    setOpen(false);
                    setPointed(null);
                  }}
                />
              )),
            )}
          </div>
          <div className="picker-caption" data-testid="split-layout-caption">
            {shown.rows} x {shown.cols}
          </div>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}

export function CellPicker({ panelId }: { panelId: string }) {
  const grid = useAppStore((s) => s.gridLayout);
  const cellStacks = useAppStore((s) => s.cellStacks);
  const pushPanelToCell = useAppStore((s) => s.pushPanelToCell);
  const [open, setOpen] = useState(false);
  const current = cellStacks.findIndex((stack) => stack.includes(panelId));
  return (
    <Popover.Root open={open} onOpenChange={setOpen}>
      <Popover.Trigger
        className="tab-button"
        aria-label={`panel-slot-picker-${panelId}`}
        title="Move to cell"
        onClick={(e) => e.stopPropagation()}
        onKeyDown={(e) => e.stopPropagation()}
      >
        <LayoutGrid size={12} />
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content className="popover" side="bottom" align="start" sideOffset={4}>
          <div
            className="picker-grid"
            aria-label="panel-slot-picker-grid"
            role="group"
            style={{ gridTemplateColumns: `repeat(${grid.cols}, 24px)` }}
          >
            {Array.from({ length: grid.rows * grid.cols }, (_, i) => (
              <button
                key={i}
                type="button"
                className={`picker-square${i === current ? " highlighted" : ""}`}
                aria-label={`assign-to-slot-${i}`}
                aria-current={i === current ? "true" : undefined}
                onClick={() => {
                  if (i !== current) pushPanelToCell(panelId, i);
                  setOpen(false);
                }}
              />
            ))}
          </div>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}
