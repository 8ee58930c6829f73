// Which tabs of the strip fit, given the measured widths. Tabs keep the
// panels' order whether they are shown or listed in the hidden-tabs menu.

/** Room kept free at the row's end. The row is measured without the strip's own buttons. */
export const tabStripReserve = 8;
/** The hidden-tabs button, when it has not been measured. */
export const overflowButtonWidth = 40;
export const unmeasuredTabWidth = 120;

export interface TabSplit {
  visible: string[];
  hidden: string[];
}

/**
 * `stripWidth` is the row's width as if the hidden-tabs button were not there (the caller
 * adds the button's width back while it shows), so that showing the button never changes
 * the answer.
 */
export function splitTabs(
  ids: readonly string[],
  activeId: string | null,
  widths: Readonly<Record<string, number>>,
  stripWidth: number,
  buttonWidth = overflowButtonWidth,
): TabSplit {
  if (stripWidth <= 0) return { visible: [...ids], hidden: [] };
  let room = stripWidth - tabStripReserve;
  if (room <= 0) return { visible: [], hidden: [...ids] };
  const width = (id: string) => widths[id] ?? unmeasuredTabWidth;
  if (ids.reduce((sum, id) => sum + width(id), 0) <= room) return { visible: [...ids], hidden: [] };

  room -= buttonWidth;
  const shown = new Set<string>();
  const active = activeId !== null && ids.includes(activeId) ? activeId : null;
  if (room > 0) {
    if (active !== null) {
      shown.add(active);
      room -= width(active);
    }
    for (const id of ids) {
      if (id === active) continue;
      // a tab too wide for what is left is skipped; a later, narrower one may still fit
      if (width(id) > room) continue;
      shown.add(id);
      room -= width(id);
    }
  } else if (active !== null) {
    shown.add(active);
  }
  return { visible: ids.filter((id) => shown.has(id)), hidden: ids.filter((id) => !shown.has(id)) };
}
