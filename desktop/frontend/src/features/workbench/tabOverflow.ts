// Which tabs of the strip fit, given the measured widths. Tabs keep the
// panels' order whether they are shown or listed in the hidden-tabs menu.

export const tabStripReserve = 64;
export const overflowButtonWidth = 32;
export const unmeasuredTabWidth = 120;

export interface TabSplit {
  visible: string[];
  hidden: string[];
}

export function splitTabs(
  ids: readonly string[],
  activeId: string | null,
  widths: Readonly<Record<string, number>>,
  stripWidth: number,
): TabSplit {
  if (stripWidth <= 0) return { visible: [...ids], hidden: [] };
  let room = stripWidth - tabStripReserve;
  if (room <= 0) return { visible: [], hidden: [...ids] };
  const width = (id: string) => widths[id] ?? unmeasuredTabWidth;
  if (ids.reduce((sum, id) => sum + width(id), 0) <= room) return { visible: [...ids], hidden: [] };

  room -= overflowButtonWidth;
  const shown = new Set<string>();
  const active = activeId !== null && ids.includes(activeId) ? activeId : null;
  if (room > 0) {
    if (active !== null) {
      shown.add(active);
      room -= width(active);
    }
    for (const id of ids) {
      if (id === active) continue;
      if (width(id) > room) break;
      shown.add(id);
      room -= width(id);
    }
  } else if (active !== null) {
    shown.add(active);
  }
  return { visible: ids.filter((id) => shown.has(id)), hidden: ids.filter((id) => !shown.has(id)) };
}
