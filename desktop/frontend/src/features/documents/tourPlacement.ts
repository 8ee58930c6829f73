// Where the tour's card goes beside its target, kept inside the window.

export const tourCardWidth = 320;
export const tourCardHeight = 180;
const gap = 16;
const margin = 16;

export interface Rect {
  top: number;
  left: number;
  right: number;
  bottom: number;
  width: number;
  height: number;
}

export type Side = "right" | "left" | "below" | "above";

export function placeTourCard(rect: Rect | null, w: number, h: number): { top: number; left: number; side: Side | null } {
  const clampX = (x: number) => Math.max(margin, Math.min(x, w - tourCardWidth - margin));
  const clampY = (y: number) => Math.max(margin, Math.min(y, h - tourCardHeight - margin));
  if (!rect) {
    return { top: Math.max(margin, (h - tourCardHeight) / 2), left: Math.max(margin, (w - tourCardWidth) / 2), side: null };
  }
  const space: Record<Side, number> = { right: w - rect.right, left: rect.left, below: h - rect.bottom, above: rect.top };
  const order: Side[] = ["right", "left", "below", "above"];
  const needs = (s: Side) => (s === "right" || s === "left" ? tourCardWidth + gap : tourCardHeight + gap);
  let side = order.find((s) => space[s] >= needs(s));
  if (!side) side = order.reduce((best, s) => (space[s] > space[best] ? s : best), order[0]);
  if (side === "right" || side === "left") {
    return {
      side,
      top: clampY(rect.top + rect.height / 2 - tourCardHeight / 2),
      left: clampX(side === "right" ? rect.right + gap : rect.left - tourCardWidth - gap),
    };
  }
  return {
    side,
    left: clampX(rect.left + rect.width / 2 - tourCardWidth / 2),
    top: clampY(side === "below" ? rect.bottom + gap : rect.top - tourCardHeight - gap),
  };
}
