// Stand-in for the workbench: the grid of cells, each drawing the panel on
// top of its stack.

import { useAppStore } from "../../store/appStore";

export function Workbench() {
  const panels = useAppStore((s) => s.panels);
  const cellStacks = useAppStore((s) => s.cellStacks);
  const grid = useAppStore((s) => s.gridLayout);
  return (
    <section
      className="placeholder-workbench"
      data-testid="workbench"
      style={{ gridTemplateRows: `repeat(${grid.rows}, 1fr)`, gridTemplateColumns: `repeat(${grid.cols}, 1fr)` }}
    >
      {cellStacks.map((stack, cell) => {
        const top = panels.find((p) => p.id === stack[0]);
        return (
          <div key={cell} className="placeholder-cell" data-testid={`workbench-cell-${cell}`}>
            {top ? top.view : null}
          </div>
        );
      })}
    </section>
  );
}
