import { describe, expect, it } from "vitest";
import { rowTops, rowWindow } from "./rowWindow";

describe("row windows", () => {
  const even = rowTops(Array.from({ length: 1000 }, () => 28));
  // A header of 26 px before every ten rows of 28 px.
  const grouped = rowTops(Array.from({ length: 110 }, (_, i) => (i % 11 === 0 ? 26 : 28)));

  it.each([
    { name: "nothing to draw", tops: [0], top: 0, height: 500, want: { start: 0, end: 0, before: 0, after: 0 } },
    { name: "the top of a long list", tops: even, top: 0, height: 280, want: { start: 0, end: 16, before: 0, after: 984 * 28 } },
    { name: "the middle", tops: even, top: 280 * 10, height: 280, want: { start: 94, end: 116, before: 94 * 28, after: 884 * 28 } },
    {
      name: "a partly shown first row counts",
      tops: even,
      top: 290,
      height: 280,
      want: { start: 4, end: 27, before: 4 * 28, after: 973 * 28 },
    },
    { name: "the end", tops: even, top: 28 * 1000 - 280, height: 280, want: { start: 984, end: 1000, before: 984 * 28, after: 0 } },
    { name: "scrolled past the end", tops: even, top: 1e9, height: 280, want: { start: 993, end: 1000, before: 993 * 28, after: 0 } },
    {
      name: "a short list is drawn whole",
      tops: rowTops([28, 28, 28]),
      top: 0,
      height: 1000,
      want: { start: 0, end: 3, before: 0, after: 0 },
    },
    {
      name: "rows of two heights",
      tops: grouped,
      top: 26 + 28 * 10,
      height: 26,
      want: { start: 5, end: 18, before: 26 + 4 * 28, after: grouped[110] - grouped[18] },
    },
  ])("$name", ({ tops, top, height, want }) => {
    const got = rowWindow(tops, top, height);
    expect(got).toEqual(want);
    // What is drawn and what stands in for the rest add up to the whole list.
    expect(got.before + (tops[got.end] - tops[got.start]) + got.after).toBe(tops[tops.length - 1]);
  });
});
