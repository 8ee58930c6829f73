// The log viewer's search: its query, the matching lines as the buffer changes, and the step
// from one match to the next, which scrolls the match into sight.

import { useRef, useState, type RefObject } from "react";
import type { LogBuffer } from "./logBuffer";
import { LogMatches } from "./logMatches";

export interface LogSearch {
  query: string;
  index: number;
}

export function useLogSearch(buffer: LogBuffer, reveal: (line: number) => void, scroller: RefObject<HTMLDivElement | null>) {
  const [search, setSearch] = useState<LogSearch | null>(null);
  const searchBox = useRef<HTMLInputElement>(null);

  const matcher = useRef<LogMatches | null>(null);
  if (search) matcher.current ??= new LogMatches();
  else matcher.current = null;
  const matches = search ? matcher.current!.update(buffer, search.query) : null;
  const matchCount = matches?.length ?? 0;
  const current = search && matches && matchCount ? matches.at(Math.min(search.index, matchCount - 1)) : -1;

  const step = (by: number) => {
    if (!search || !matches || !matchCount) return;
    const index = (Math.min(search.index, matchCount - 1) + by + matchCount) % matchCount;
    setSearch({ ...search, index });
    reveal(matches.at(index));
  };
  const openSearch = () => {
    setSearch((s) => s ?? { query: "", index: 0 });
    requestAnimationFrame(() => searchBox.current?.select());
  };
  const closeSearch = () => {
    setSearch(null);
    scroller.current?.focus();
  };
  const setQuery = (query: string) => setSearch({ query, index: 0 });

  return { search, searchBox, matchCount, current, step, openSearch, closeSearch, setQuery };
}

export type LogSearchState = ReturnType<typeof useLogSearch>;
