import { describe, expect, it } from "vitest";
import { overflowButtonWidth, splitTabs, tabStripReserve } from "./tabOverflow";

const reserve = tabStripReserve;
const button = overflowButtonWidth;

const ids = ["A", "B", "C", "D"];
type Case = { name: string; strip: number; widths: Record<string, number>; active: string | null; visible: string[] };

describe("splitTabs", () => {
  it.each([
    { name: "not laid out yet: all visible", strip: 0, widths: {}, active: "A", visible: ids },
    { name: "narrower than the reserve: all hidden", strip: reserve - 4, widths: {}, active: "A", visible: [] },
    { name: "everything fits", strip: reserve + 400, widths: { A: 100, B: 100, C: 100, D: 100 }, active: "A", visible: ids },
    { name: "unmeasured tabs count as 120 px", strip: reserve + button + 240, widths: {}, active: "C", visible: ["A", "C"] },
    {
      name: "the active tab first, then every tab in order that still fits",
      strip: reserve + button + 250,
      widths: { A: 100, B: 200, C: 50, D: 100 },
      active: "D",
      visible: ["A", "C", "D"],
    },
    {
      name: "no room beside the overflow button: the active tab alone",
      strip: reserve + button - 20,
      widths: { A: 10, B: 10, C: 10, D: 10 },
      active: "C",
      visible: ["C"],
    },
    {
      name: "no room and no active panel: none",
      strip: reserve + button - 20,
      widths: { A: 10, B: 10, C: 10, D: 10 },
      active: null,
      visible: [],
    },
    // four 100-px tabs in a 300-px row: three would fit, but the button needs room
    {
      name: "the button's room is kept only when tabs are hidden",
      strip: reserve + 400,
      widths: { A: 100, B: 100, C: 100, D: 101 },
      active: "A",
      visible: ["A", "B", "C"],
    },
  ] as Case[])("$name", ({ strip, widths, active, visible }) => {
    const split = splitTabs(ids, active, widths, strip);
    expect(split.visible).toEqual(visible);
    expect(split.hidden).toEqual(ids.filter((id) => !visible.includes(id)));
  });

  it("no tab is hidden that the row still has room for", () => {
    // a wide tab early in the order must not hide the narrow ones after it
    const many = ["wide", ...Array.from({ length: 11 }, (_, i) => `T${i}`)];
    const widths: Record<string, number> = { wide: 220, ...Object.fromEntries(many.slice(1).map((id) => [id, 90])) };
    const split = splitTabs(many, "T10", widths, 1000);
    const used = split.visible.reduce((sum, id) => sum + widths[id], 0);
    const free = 1000 - reserve - button - used;
    expect(split.hidden.every((id) => widths[id] > free)).toBe(true);
    expect(split.visible).toEqual([...split.visible].sort((a, b) => many.indexOf(a) - many.indexOf(b)));
  });
});
