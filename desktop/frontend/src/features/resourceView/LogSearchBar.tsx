// The log viewer's search box: the query, how many lines match, and the steps between them.

import { ChevronDown, ChevronUp, X } from "lucide-react";
import type { LogSearchState } from "./useLogSearch";

/** Draws nothing while the search is closed. */
export function LogSearchBar({ state }: { state: LogSearchState }) {
  const { search, searchBox, matchCount, setQuery: onQuery, step: onStep, closeSearch: onClose } = state;
  if (!search) return null;
  return (
    <div className="log-search">
      <input
        ref={searchBox}
        aria-label="logs-search"
        placeholder="Find"
        value={search.query}
        onChange={(e) => onQuery(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            onStep(e.shiftKey ? -1 : 1);
          } else if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            onClose();
          }
        }}
      />
      <span className="log-search-count" data-testid="logs-search-count">
        {search.query ? (matchCount ? `${Math.min(search.index, matchCount - 1) + 1} of ${matchCount}` : "No results") : ""}
      </span>
      <button
        type="button"
        className="strip-button"
        aria-label="logs-search-previous"
        title="Previous match (Shift+Enter)"
        disabled={!matchCount}
        onClick={() => onStep(-1)}
      >
        <ChevronUp size={14} />
      </button>
      <button
        type="button"
        className="strip-button"
        aria-label="logs-search-next"
        title="Next match (Enter)"
        disabled={!matchCount}
        onClick={() => onStep(1)}
      >
        <ChevronDown size={14} />
      </button>
      <button type="button" className="strip-button" aria-label="logs-search-close" title="Close (Esc)" onClick={onClose}>
        <X size={14} />
      </button>
    </div>
  );
}
