// A searchable, keyboard-driven list of grouped items: the explorer's kinds
// and the RBAC viewer's sections.

import { ChevronDown, ChevronRight, Search } from "lucide-react";
import { useMemo, useRef, useState, type ReactNode, type Ref } from "react";
import { PanelError, Spinner } from "../../shared/ui";

export interface NavItem {
  key: string;
  label: string;
  secondary?: string;
  testId: string;
}

export interface NavGroup {
  title: string;
  items: NavItem[];
}

export function NavTree({
  groups,
  selectedKey,
  onSelect,
  search,
  searchPlaceholder,
  searchLabel,
  searchRef,
  defaultCollapsed,
  loading,
  error,
  onRetry,
  noMatchText,
  footer,
  listRef,
}: {
  groups: NavGroup[];
  selectedKey: string | null;
  onSelect: (key: string) => void;
  search: (query: string) => NavItem[];
  searchPlaceholder: string;
  searchLabel: string;
  searchRef?: Ref<HTMLInputElement>;
  defaultCollapsed: string[];
  loading: boolean;
  error: string | null;
  onRetry?: () => void;
  noMatchText: string;
  footer?: ReactNode;
  listRef?: Ref<HTMLDivElement>;
}) {
  const [query, setQuery] = useState("");
  const [collapsed, setCollapsed] = useState<Set<string>>(() => new Set(defaultCollapsed));
  const ownList = useRef<HTMLDivElement | null>(null);
  const searching = query.trim() !== "";
  const results = useMemo(() => (searching ? search(query) : []), [searching, search, query]);
  const navigable = searching ? results : groups.filter((g) => !collapsed.has(g.title)).flatMap((g) => g.items);

  const toggle = (title: string) =>
    setCollapsed((prev) => {
      const next = new Set(prev);
      if (next.has(title)) next.delete(title);
      else next.add(title);
      return next;
    });

  const moveTo = (item: NavItem | undefined) => {
    if (!item) return;
    ownList.current?.querySelector(`[data-nav-key="${CSS.escape(item.key)}"]`)?.scrollIntoView({ block: "nearest" });
    if (item.key !== selectedKey) onSelect(item.key);
  };

  const onListKey = (e: React.KeyboardEvent) => {
    if (e.ctrlKey || e.metaKey || e.altKey || !navigable.length) return;
    const at = navigable.findIndex((i) => i.key === selectedKey);
    let target: NavItem | undefined;
    if (e.key === "ArrowDown" || e.key === "j") target = at < 0 ? navigable[0] : navigable[Math.min(navigable.length - 1, at + 1)];
    else if (e.key === "ArrowUp" || e.key === "k") target = at < 0 ? navigable[navigable.length - 1] : navigable[Math.max(0, at - 1)];
    else if (e.key === "Home") target = navigable[0];
    else if (e.key === "End") target = navigable[navigable.length - 1];
    else return;
    e.preventDefault();
    moveTo(target);
  };

  const item = (i: NavItem, secondary: string | undefined) => (
    <div
      key={i.key}
      className="nav-item"
      data-nav-key={i.key}
      data-testid={i.testId}
      data-selected={i.key === selectedKey ? "true" : "false"}
      title={i.label}
      onClick={() => onSelect(i.key)}
    >
      <span className="nav-item-label">{i.label}</span>
      {secondary && <span className="nav-item-secondary">{secondary}</span>}
    </div>
  );

  return (
    <div className="nav-tree">
      <div className="nav-search">
        <Search size={13} />
        <input
          ref={searchRef}
          value={query}
          placeholder={searchPlaceholder}
          aria-label={searchLabel}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.ctrlKey || e.metaKey || e.altKey) return;
            if (e.key === "Enter" && searching && results.length) {
              e.preventDefault();
              onSelect(results[0].key);
              setQuery("");
              e.currentTarget.blur();
            } else if (e.key === "ArrowDown") {
              // Into the list without choosing: in the narrow picker a choice would close it.
              e.preventDefault();
              ownList.current?.focus({ focusVisible: true });
            } else if (e.key === "Escape" && query !== "") setQuery("");
          }}
        />
      </div>
      <div
        className="nav-tree-list"
        data-testid="nav-tree-list"
        tabIndex={0}
        onKeyDown={onListKey}
        ref={(el) => {
          ownList.current = el;
          if (typeof listRef === "function") listRef(el);
          else if (listRef) (listRef as { current: HTMLDivElement | null }).current = el;
        }}
      >
        {loading && !groups.length && <Spinner />}
        {error && <PanelError message={error} onRetry={onRetry} spacing={2} />}
        {searching
          ? results.length
            ? results.map((i) => item(i, i.secondary))
            : !loading && <div className="nav-empty">{noMatchText}</div>
          : groups.map((g) => {
              const open = !collapsed.has(g.title);
              return (
                <div key={g.title} className="nav-group">
                  <div
                    className="nav-group-header"
                    role="button"
                    tabIndex={0}
                    aria-expanded={open}
                    aria-label={open ? "Collapse group" : "Expand group"}
                    onClick={() => toggle(g.title)}
                    onKeyDown={(e) => {
                      if (e.key === "Enter" || e.key === " ") {
                        e.preventDefault();
                        e.stopPropagation();
                        toggle(g.title);
                      }
                    }}
                  >
                    {open ? <ChevronDown size={12} /> : <ChevronRight size={12} />}
                    <span className="nav-group-title mono">{g.title}</span>
                    <span className="nav-group-count">{g.items.length}</span>
                  </div>
                  {open && g.items.map((i) => item(i, i.secondary))}
                </div>
              );
            })}
        {footer}
      </div>
    </div>
  );
}
