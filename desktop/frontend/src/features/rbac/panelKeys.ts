// The RBAC panel's keys: Ctrl+K (or Meta+K) to the navigation's search, "/" to
// the table's filter, and Escape to leave a text field or close the detail.

import type { KeyboardEvent, RefObject } from "react";

export interface PanelKeyTargets {
  /** The navigation sits in the narrow mode's popover, which Ctrl+K opens. */
  narrow: boolean;
  /** An inventory entry is current, so its table and detail take the keys. */
  inventory: boolean;
  openPicker: () => void;
  searchRef: RefObject<HTMLInputElement | null>;
  filterRef: RefObject<HTMLInputElement | null>;
  closeDetail: () => void;
}

export function onPanelKey(e: KeyboardEvent<HTMLDivElement>, t: PanelKeyTargets): void {
  const target = e.target as HTMLElement;
  const inText = target.tagName === "INPUT" || target.tagName === "TEXTAREA" || target.isContentEditable;
  if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "k") {
    e.preventDefault();
    if (t.narrow) t.openPicker();
    else t.searchRef.current?.focus();
    return;
  }
  if (e.key === "Escape") {
    if (inText) target.blur();
    else if (t.inventory) t.closeDetail();
    return;
  }
  if (!inText && e.key === "/" && t.inventory) {
    e.preventDefault();
    t.filterRef.current?.focus();
  }
}
