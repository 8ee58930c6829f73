// The completion list at the terminal's cursor: below or above the cursor
// cell and to its right or left, whichever side has more room. It takes no
// pointer input and never the focus; the terminal's keys drive it.

import type { Terminal } from "@xterm/xterm";
import { useLayoutEffect, useRef, type CSSProperties } from "react";
import { useAppStore } from "../../store/appStore";
import type { ScreenRect } from "./terminalSlice";

export function listPlacement(cell: ScreenRect, bounds: { left: number; top: number; right: number; bottom: number }): CSSProperties {
  const below = bounds.bottom - (cell.y + cell.height);
  const above = cell.y - bounds.top;
  const right = bounds.right - cell.x;
  const left = cell.x - bounds.left;
  const style: CSSProperties = {};
  if (below > above) {
    style.top = cell.y + cell.height;
    style.maxHeight = below;
  } else {
    style.bottom = window.innerHeight - cell.y;
    style.maxHeight = above;
  }
  if (right >= left) {
    style.left = cell.x;
    style.maxWidth = right;
  } else {
    style.right = window.innerWidth - cell.x;
    style.maxWidth = left;
  }
  return style;
}

export function CompletionList({ terminal, host }: { terminal: Terminal | null; host: HTMLElement | null }) {
  const items = useAppStore((s) => s.terminalAutocompleteFilteredData);
  const rect = useAppStore((s) => s.terminalAutocompleteCursorRect);
  const current = useRef<HTMLDivElement>(null);

  useLayoutEffect(() => {
    current.current?.scrollIntoView?.({ block: "nearest" });
  }, [items]);

  if (items.length === 0 || !rect || !terminal || !host) return null;
  const box = host.getBoundingClientRect();
  const fontSize = terminal.options.fontSize ?? 12;
  const padding = fontSize ? fontSize / 5 : 2;
  return (
    <div
      className="terminal-autocomplete"
      data-testid="autocomplete"
      style={{
        ...listPlacement(rect, box),
        fontFamily: terminal.options.fontFamily ?? '"IBM Plex Mono", monospace',
        fontSize,
      }}
    >
      {items.map((item) => (
        <div
          key={item.option}
          ref={item.isCurrent ? current : undefined}
          className={item.isCurrent ? "terminal-autocomplete-item current" : "terminal-autocomplete-item"}
          style={{ padding }}
        >
          {item.option}
        </div>
      ))}
    </div>
  );
}
