import { describe, expect, it } from "vitest";
import { draggedWish, fittedWidth, sidebarStartWidths, startWish } from "./sidebarWidths";

describe("sidebar widths", () => {
  it.each([
    { window: 1280, contexts: 358.4, namespaces: 268.8 },
    { window: 900, contexts: 252, namespaces: 189 },
    { window: 2560, contexts: 420, namespaces: 320 },
  ])("start at their shares of a $window px window, capped", ({ window, contexts, namespaces }) =>
    expect(sidebarStartWidths(window)).toEqual({ contexts: expect.closeTo(contexts, 5), namespaces: expect.closeTo(namespaces, 5) }),
  );

  const started = startWish("contexts", 1280);
  it.each([
    { what: "keep their pixels as the row widens", wish: started, row: 1920, header: 150, want: 358.4 },
    { what: "give way to their share as it narrows", wish: started, row: 900, header: 150, want: 252 },
    { what: "take back their pixels when it widens again", wish: started, row: 1280, header: 150, want: 358.4 },
    { what: "never go below their header", wish: started, row: 500, header: 190, want: 190 },
    { what: "never go below a tenth of the row", wish: draggedWish("contexts", 100, 1280), row: 2000, header: 150, want: 200 },
    {
      what: "give way to the larger share the user dragged to",
      wish: draggedWish("contexts", 512, 1280),
      row: 900,
      header: 150,
      want: 360,
    },
    {
      what: "keep a narrower dragged width as the row narrows",
      wish: draggedWish("contexts", 200, 1280),
      row: 900,
      header: 150,
      want: 200,
    },
  ])("$what", ({ wish, row, header, want }) => expect(fittedWidth(wish, row, header)).toBeCloseTo(want, 5));
});
