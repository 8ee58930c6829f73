import { describe, expect, it } from "vitest";
import { placeTourCard, type Rect } from "./tourPlacement";

const rect = (left: number, top: number, width: number, height: number): Rect => ({
  left,
  top,
  width,
  height,
  right: left + width,
  bottom: top + height,
});

describe("tour card placement", () => {
  it.each([
    { name: "no target: centred", r: null, w: 1280, h: 800, want: { side: null, left: 480, top: 310 } },
    { name: "no target in a tiny window: the margin", r: null, w: 200, h: 100, want: { side: null, left: 16, top: 16 } },
    {
      name: "room on the right: right, centred on the target",
      r: rect(0, 100, 200, 400),
      w: 1280,
      h: 800,
      want: { side: "right", left: 216, top: 210 },
    },
    {
      name: "right needs 336 px: left when the right has 335",
      r: rect(600, 100, 345, 100),
      w: 1280,
      h: 800,
      want: { side: "left", left: 264, top: 60 },
    },
    {
      name: "no side room: below needs 196 px",
      r: rect(100, 300, 1080, 100),
      w: 1280,
      h: 800,
      want: { side: "below", left: 480, top: 416 },
    },
    { name: "only above fits", r: rect(100, 500, 1080, 200), w: 1280, h: 800, want: { side: "above", left: 480, top: 304 } },
    {
      name: "nothing fits: the side with most room, clamped inside",
      r: rect(50, 40, 300, 200),
      w: 400,
      h: 300,
      want: { side: "below", left: 40, top: 104 },
    },
  ])("$name", ({ r, w, h, want }) => {
    expect(placeTourCard(r, w, h)).toEqual(want);
  });
});
