// The table's toolbar: its title, the filter box (on a line of its own when the table is
// narrow), the wrap, wide and refresh buttons and what the view puts around them.

import { RefreshCw, Rows3, Search, WrapText } from "lucide-react";
import { IconButton } from "../../shared/ui";
import type { ResourceTableProps } from "./resourceTableProps";

export const defaultFilterTooltip =
  "Free text filters this page. app=web or -l tier!=db sets a label selector, and status.phase=Running or --field-selector=... sets a field selector.";

export function TableToolbar(p: ResourceTableProps & { compact: boolean }) {
  const { compact } = p;
  const loading = p.list.isLoading;
  return (
    <div className={`table-toolbar${compact ? " compact" : ""}`}>
      <div className="table-toolbar-main">
        {p.leading}
        <span className="table-title">{p.title}</span>
        {!compact && <FilterBox {...p} />}
        {p.label}
        <IconButton
          label="explorer-wrap"
          title="Wrap to fit: fit columns to the panel width and wrap long values"
          pressed={p.wrap}
          onClick={() => p.setWrap(!p.wrap)}
        >
          <WrapText size={14} />
        </IconButton>
        <IconButton label="explorer-wide" title="Show wide columns (-o wide)" pressed={p.wide} onClick={() => p.setWide(!p.wide)}>
          <Rows3 size={14} />
        </IconButton>
        <IconButton label="explorer-refresh" title="Refresh" disabled={loading} onClick={p.onRefresh}>
          <RefreshCw size={14} />
        </IconButton>
        {p.trailing}
      </div>
      {compact && <FilterBox {...p} />}
    </div>
  );
}

function FilterBox({ filter, setFilter, filterRef, filterTooltip }: ResourceTableProps) {
  return (
    <label className="filter-box" title={filterTooltip ?? defaultFilterTooltip}>
      <Search size={13} />
      <input ref={filterRef} value={filter} placeholder="Filter" aria-label="explorer-filter" onChange={(e) => setFilter(e.target.value)} />
    </label>
  );
}
