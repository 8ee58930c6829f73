// The subject combobox of the Subject access view: a searchable menu of the
// kind's known subjects, which for Users and Groups also takes a typed name.

import { Popover } from "radix-ui";
import { Check, ChevronsUpDown } from "lucide-react";
import { useRef, useState } from "react";
import type { MatrixSubjectKind } from "./model";

/** The options a search text leaves, with the extra "Inspect" item for free names. */
export function comboItems(options: readonly string[], search: string, freeNames: boolean): { extra: string | null; shown: string[] } {
  const q = search.trim().toLowerCase();
  const shown = options.filter((o) => o.toLowerCase().includes(q));
  const text = search.trim();
  const extra = freeNames && text !== "" && !options.includes(text) ? text : null;
  return { extra, shown };
}

export function SubjectCombobox({
  kind,
  options,
  value,
  loading,
  onChoose,
}: {
  kind: MatrixSubjectKind;
  options: string[];
  value: string | null;
  loading: boolean;
  onChoose: (text: string) => void;
}) {
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const [cursor, setCursor] = useState(0);
  const searchRef = useRef<HTMLInputElement | null>(null);
  const freeNames = kind === "User" || kind === "Group";
  const { extra, shown } = comboItems(options, search, freeNames);
  const items = extra !== null ? [extra, ...shown] : shown;
  const choose = (text: string) => {
    onChoose(text);
    setOpen(false);
  };
  return (
    <Popover.Root
      open={open}
      onOpenChange={(o) => {
        setOpen(o);
        if (o) {
          setSearch("");
          setCursor(0);
        }
      }}
    >
      <Popover.Trigger asChild>
        <button type="button" className="select-button subject-combobox" aria-label={`Select ${kind}`}>
          <span className="mono">{value ?? `Select ${kind}`}</span>
          <ChevronsUpDown size={12} />
        </button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content
          className="popover subject-menu"
          align="start"
          onOpenAutoFocus={(e) => {
            e.preventDefault();
            searchRef.current?.focus();
          }}
        >
          <input
            ref={searchRef}
            className="text-input"
            value={search}
            aria-label={`Search ${kind}`}
            placeholder={freeNames ? "Search or enter a name" : "Search namespace/name"}
            onChange={(e) => {
              setSearch(e.target.value);
              setCursor(0);
            }}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                const pick = items[Math.min(cursor, items.length - 1)];
                if (pick !== undefined) choose(pick);
                else setOpen(false);
              } else if (e.key === "ArrowDown") {
                e.preventDefault();
                setCursor((c) => Math.min(items.length - 1, c + 1));
              } else if (e.key === "ArrowUp") {
                e.preventDefault();
                setCursor((c) => Math.max(0, c - 1));
              } else if (e.key !== "Escape" && e.key !== "Tab") {
                e.stopPropagation();
              }
            }}
          />
          <div className="subject-menu-list" role="listbox" style={{ maxHeight: 320 }}>
            {loading && <div className="secondary small">Loading subjects...</div>}
            {!loading && items.length === 0 && <div className="secondary small">No matching subjects.</div>}
            {items.map((item, i) => (
              <div
                key={i === 0 && extra !== null ? `extra:${item}` : item}
                role="option"
                aria-selected={i === cursor}
                className="menu-item subject-option"
                data-testid="rbac-subject-option"
                data-active={i === cursor ? "true" : "false"}
                onMouseEnter={() => setCursor(i)}
                onClick={() => choose(item)}
              >
                {i === 0 && extra !== null ? `Inspect "${item}"` : item}
                {value === item && !(i === 0 && extra !== null) && <Check size={12} />}
              </div>
            ))}
          </div>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}
