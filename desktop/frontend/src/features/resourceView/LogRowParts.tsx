// What a log row draws beside its text: the mark of a long line, and the search's highlights.

import { copyToClipboard } from "../../shared/ui";
import { hiddenText, shortEnd } from "./logRows";

/** The end of a long line's row: what is left out, and the buttons that show or copy it whole. */
export function LongLineMark({ line, expanded, onToggle }: { line: string; expanded: boolean; onToggle: () => void }) {
  return (
    <span className="log-cut" data-testid="logs-cut-mark">
      {!expanded && <span className="log-cut-text">{hiddenText(line.length - shortEnd(line))}</span>}
      <button
        type="button"
        aria-label="logs-expand-line"
        title={expanded ? "Show the start of the line" : "Show the whole line"}
        onClick={onToggle}
      >
        {expanded ? "Show less" : "Show all"}
      </button>
      <button type="button" aria-label="logs-copy-line" title="Copy the whole line" onClick={() => void copyToClipboard(line, "the line")}>
        Copy line
      </button>
    </span>
  );
}

export function Highlighted({ text, query }: { text: string; query: string }) {
  if (!query) return <>{text}</>;
  const lower = text.toLowerCase();
  const needle = query.toLowerCase();
  const parts: React.ReactNode[] = [];
  let from = 0;
  for (let at = lower.indexOf(needle); at >= 0; at = lower.indexOf(needle, from)) {
    parts.push(text.slice(from, at), <mark key={at}>{text.slice(at, at + needle.length)}</mark>);
    from = at + needle.length;
  }
  parts.push(text.slice(from));
  return <>{parts}</>;
}
