// The action wheel's slots: the stored pins normalised to eight keys, the
// recent shells filled in, and where the wheel sits in the window.

import type { ShellProfile } from "../../ipc/settingsWire";

export const wheelSlotCount = 8;
export const defaultWheelPins = ["recent", "recent", "recent", "resourceExplorer", "rbac", "guide", "whatsnew", "empty"];
export const wheelSize = 264;
const wheelHalf = 140;
const smallWindow = 280;

export function normalizePins(stored: readonly string[]): string[] {
  if (stored.every((p) => p === "auto")) return [...defaultWheelPins];
  return defaultWheelPins.map((fallback, k) => {
    const pin = k < stored.length ? stored[k] : fallback;
    return pin === "auto" ? "recent" : pin;
  });
}

export interface WheelFeatures {
  enableRbacViewer: boolean;
  enableResourceExplorer: boolean;
}

/** The key each slot runs: recent slots (and panels whose feature is off) take the recent shells in turn. */
export function fillWheelSlots(
  stored: readonly string[],
  profiles: readonly ShellProfile[],
  recentIds: readonly string[],
  features: WheelFeatures,
): string[] {
  const byId = new Map(profiles.map((p) => [p.id, p]));
  const recent = [...new Set(recentIds)].filter((id) => byId.has(id));
  let next = 0;
  return normalizePins(stored).map((pin) => {
    const off = (pin === "rbac" && !features.enableRbacViewer) || (pin === "resourceExplorer" && !features.enableResourceExplorer);
    if (pin === "recent" || off) return next < recent.length ? `shell:${recent[next++]}` : "empty";
    return pin;
  });
}

const fixedLabels: Record<string, string> = {
  rbac: "RBAC viewer",
  resourceExplorer: "Resource explorer",
  guide: "Guide",
  whatsnew: "What's New",
  kubeconfigEditor: "Kubeconfig editor",
};

/** The label a filled slot shows, or null for an empty one. */
export function wheelSlotLabel(key: string, profiles: readonly ShellProfile[]): string | null {
  if (key.startsWith("shell:")) return profiles.find((p) => `shell:${p.id}` === key)?.name ?? null;
  return fixedLabels[key] ?? null;
}

function axis(at: number, size: number): number {
  if (size <= smallWindow) return size / 2;
  return Math.min(Math.max(at, wheelHalf), size - wheelHalf);
}

export function wheelCenter(point: { x: number; y: number }, width: number, height: number): { x: number; y: number } {
  return { x: axis(point.x, width), y: axis(point.y, height) };
}
