import { describe, expect, it } from "vitest";
import { splitTabs } from "./tabOverflow";

const ids = ["A", "B", "C", "D"];
type Case = { name: string; strip: number; widths: Record<string, number>; active: string | null; visible: string[] };

describe("splitTabs", () => {
  it.each([
    { name: "not laid out yet: all visible", strip: 0, widths: {}, active: "A", visible: ids },
    { name: "narrower than the reserve: all hidden", strip: 60, widths: {}, active: "A", visible: [] },
    { name: "everything fits", strip: 64 + 400, widths: { A: 100, B: 100, C: 100, D: 100 }, active: "A", visible: ids },
    { name: "unmeasured tabs count as 120 px", strip: 64 + 32 + 240, widths: {}, active: "C", visible: ["A", "C"] },
    { name: "the active tab first, then tab order until one does not fit", strip: 64 + 32 + 250, widths: { A: 100, B: 200, C: 50, D: 100 }, active: "D", visible: ["A", "D"] },
    { name: "no room beside the overflow button: the active tab alone", strip: 64 + 20, widths: { A: 10, B: 10, C: 10, D: 10 }, active: "C", visible: ["C"] },
    { name: "no room and no active panel: none", strip: 64 + 20, widths: { A: 10, B: 10, C: 10, D: 10 }, active: null, visible: [] },
  ] as Case[])("$name", ({ strip, widths, active, visible }) => {
    const split = splitTabs(ids, active, widths, strip);
    expect(split.visible).toEqual(visible);
    expect(split.hidden).toEqual(ids.filter((id) => !visible.includes(id)));
  });
});
