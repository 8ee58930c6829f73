// The table's header: a click on a column sorts by it, and its grip drags its width.

import { ArrowDown, ArrowUp } from "lucide-react";
import { useRef, type Dispatch, type SetStateAction } from "react";
import type { ExplorerColumn } from "../../ipc/explorerWire";
import { nextSort, type SortState } from "./table";

export function TableHeader({
  shown,
  template,
  sort,
  setSort,
  widths,
  setWidths,
}: {
  shown: ExplorerColumn[];
  template: string;
  sort: SortState;
  setSort: Dispatch<SetStateAction<SortState>>;
  widths: Record<string, number>;
  setWidths: (widths: Record<string, number>) => void;
}) {
  const drag = useRef<{ column: string; x: number; width: number } | null>(null);
  return (
    <div className="table-row table-header" style={{ gridTemplateColumns: template }}>
      <div className="table-cell" />
      {shown.map((c) => {
        const sorted = sort?.column === c.name ? sort.direction : null;
        return (
          <div
            key={c.name}
            className="table-cell table-header-cell"
            data-testid={`explorer-column-header-${c.name}`}
            title={`${c.name} - click to sort`}
            aria-sort={sorted === "asc" ? "ascending" : sorted === "desc" ? "descending" : "none"}
            onClick={() => setSort((s) => nextSort(s, c.name))}
          >
            <span className="table-header-text">{c.name}</span>
            {sorted === "asc" && <ArrowUp size={12} />}
            {sorted === "desc" && <ArrowDown size={12} />}
            <span
              className="column-grip"
              data-testid="explorer-column-resize"
              title="Drag to resize, double-click to reset"
              onClick={(e) => e.stopPropagation()}
              onDoubleClick={(e) => {
                e.stopPropagation();
                const next = { ...widths };
                delete next[c.name];
                setWidths(next);
              }}
              onPointerDown={(e) => {
                if (e.button !== 0) return;
                e.stopPropagation();
                e.currentTarget.setPointerCapture(e.pointerId);
                drag.current = { column: c.name, x: e.clientX, width: e.currentTarget.parentElement!.getBoundingClientRect().width };
              }}
              onPointerMove={(e) => {
                const d = drag.current;
                if (!d) return;
                setWidths({ ...widths, [d.column]: Math.max(40, Math.round(d.width + e.clientX - d.x)) });
              }}
              onPointerUp={() => (drag.current = null)}
              onLostPointerCapture={() => (drag.current = null)}
            />
          </div>
        );
      })}
    </div>
  );
}
