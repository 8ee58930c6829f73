// The find bar of one terminal: case-insensitive search with match
// decorations, next and previous, and the count of matches.

import type { ISearchResultChangeEvent, SearchAddon } from "@xterm/addon-search";
import type { Terminal } from "@xterm/xterm";
import { ChevronDown, ChevronUp, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useAppStore } from "../../store/appStore";
import { searchDecorations } from "./terminalOptions";

export function searchCountText(text: string, result: ISearchResultChangeEvent | null): string {
  if (text === "" || result === null) return "";
  if (result.resultCount === 0) return "No results";
  if (result.resultIndex < 0) return `${result.resultCount} matches`;
  return `${result.resultIndex + 1} of ${result.resultCount}`;
}

export function TerminalSearchBar({ terminal, searchAddon }: { terminal: Terminal; searchAddon: SearchAddon }) {
  const setOpenId = useAppStore((s) => s.setTerminalSearchOpenId);
  const [text, setText] = useState("");
  const [result, setResult] = useState<ISearchResultChangeEvent | null>(null);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    input.current?.focus();
    input.current?.select();
    const sub = searchAddon.onDidChangeResults((r) => setResult(r));
    return () => {
      sub.dispose();
      searchAddon.clearDecorations();
    };
  }, [searchAddon]);

  const options = { caseSensitive: false, decorations: searchDecorations };
  const next = () => text !== "" && searchAddon.findNext(text, options);
  const previous = () => text !== "" && searchAddon.findPrevious(text, options);
  const close = () => {
    searchAddon.clearDecorations();
    setText("");
    setOpenId(null);
    terminal.focus();
  };

  return (
    <div className="terminal-search" data-testid="terminal-search">
      <input
        ref={input}
        className="terminal-search-input"
        placeholder="Search"
        value={text}
        onChange={(e) => {
          const value = e.target.value;
          setText(value);
          if (value === "") {
            searchAddon.clearDecorations();
            setResult(null);
          } else {
            searchAddon.findNext(value, { ...options, incremental: true });
          }
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            if (e.shiftKey) previous();
            else next();
          } else if (e.key === "Escape") {
            e.preventDefault();
            close();
          }
        }}
      />
      <span className="terminal-search-count" data-testid="terminal-search-count">
        {searchCountText(text, result)}
      </span>
      <button type="button" className="strip-button" aria-label="Find previous" disabled={text === ""} onClick={previous}>
        <ChevronUp size={14} />
      </button>
      <button type="button" className="strip-button" aria-label="Find next" disabled={text === ""} onClick={next}>
        <ChevronDown size={14} />
      </button>
      <button type="button" className="strip-button" aria-label="Close search" onClick={close}>
        <X size={14} />
      </button>
    </div>
  );
}
