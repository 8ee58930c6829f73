// The explorer's keys: Ctrl+K to the kind search, / to the filter, Escape out of a text box or the
// detail, and h/l or the arrows between the kinds list and the table.

import { useRef } from "react";

/** The key handler, and the elements it moves the focus to. */
export function useExplorerKeys(narrow: boolean, setPickerOpen: (open: boolean) => void, closeDetail: () => void) {
  const filterRef = useRef<HTMLInputElement | null>(null);
  const searchRef = useRef<HTMLInputElement | null>(null);
  const bodyRef = useRef<HTMLDivElement | null>(null);
  const listRef = useRef<HTMLDivElement | null>(null);

  const focusKindSearch = () => {
    if (narrow) setPickerOpen(true);
    else searchRef.current?.focus();
  };

  const onKeyDown = (e: React.KeyboardEvent<HTMLDivElement>) => {
    const target = e.target as HTMLElement;
    const inText = target.tagName === "INPUT" || target.tagName === "TEXTAREA" || target.isContentEditable;
    if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "k") {
      e.preventDefault();
      focusKindSearch();
      return;
    }
    if (e.key === "Escape") {
      if (inText) target.blur();
      else closeDetail();
      return;
    }
    if (inText) return;
    if (e.key === "/") {
      e.preventDefault();
      filterRef.current?.focus();
      return;
    }
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    const onList = target === listRef.current;
    const onBody = target === bodyRef.current;
    if (onList && (e.key === "ArrowRight" || e.key === "l") && bodyRef.current) {
      e.preventDefault();
      bodyRef.current.focus();
    } else if (onBody && (e.key === "h" || (e.key === "ArrowLeft" && bodyRef.current!.scrollLeft === 0)) && listRef.current) {
      e.preventDefault();
      listRef.current.focus();
    }
  };
  return { onKeyDown, filterRef, searchRef, bodyRef, listRef };
}
