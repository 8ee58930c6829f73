// Texts the resource views write: ages, quantities and container states.

import { statusWordTone, type Tone } from "./tone";

/** "90s", "2m30s", "4h5m", "3d4h", "2y70d": one or two number-unit pairs; unparseable text as sent. */
export function formatAge(timestamp: string, now: number): string {
  const time = Date.parse(timestamp);
  if (Number.isNaN(time)) return timestamp;
  const S = Math.max(0, Math.floor((now - time) / 1000));
  const M = Math.floor(S / 60);
  const H = Math.floor(M / 60);
  const D = Math.floor(H / 24);
  const Y = Math.floor(D / 365);
  const pair = (a: number, u: string, b = 0, v = "") => `${a}${u}${b ? `${b}${v}` : ""}`;
  if (S < 120) return pair(S, "s");
  if (M < 10) return pair(M, "m", S % 60, "s");
  if (H < 3) return pair(M, "m");
  if (H < 8) return pair(H, "h", M % 60, "m");
  if (H < 48) return pair(H, "h");
  if (D < 8) return pair(D, "d", H % 24, "h");
  if (D < 730) return pair(D, "d");
  if (D < 3650) return pair(Y, "y", D % 365, "d");
  return pair(Y, "y");
}

const quantityFactors: Record<string, number> = {
  "": 1,
  k: 1e3,
  M: 1e6,
  G: 1e9,
  T: 1e12,
  P: 1e15,
  E: 1e18,
  Ki: 2 ** 10,
  Mi: 2 ** 20,
  Gi: 2 ** 30,
  Ti: 2 ** 40,
  Pi: 2 ** 50,
  Ei: 2 ** 60,
};
const binaryUnits: [string, number][] = [
  ["Ti", 2 ** 40],
  ["Gi", 2 ** 30],
  ["Mi", 2 ** 20],
  ["Ki", 2 ** 10],
];

/** A memory quantity in binary units ("16 Gi", "1.5 Gi", "512 B"); other text unchanged. */
export function formatQuantity(text: string): string {
  const m = /^(\d+(?:\.\d+)?)([KMGTPE]i|[kMGTPE])?$/.exec(text.trim());
  if (!m) return text;
  const value = Number(m[1]) * quantityFactors[m[2] ?? ""];
  const round = (n: number) => (n >= 100 ? String(Math.round(n)) : String(Math.round(n * 10) / 10));
  for (const [unit, size] of binaryUnits) if (value >= size) return `${round(value / size)} ${unit}`;
  return `${round(value)} B`;
}

export interface ContainerStatus {
  ready?: boolean;
  restartCount?: unknown;
  state?: {
    waiting?: { reason?: string };
    terminated?: { reason?: string };
    running?: unknown;
  };
}

/** "CrashLoopBackOff, 5 restarts", "Completed", "Running, ready", with the tone to show it in. */
export function containerStateText(status: ContainerStatus): { text: string; tone: Exclude<Tone, "neutral"> } {
  const restarts = status.restartCount == null ? "" : String(status.restartCount);
  const suffix = restarts !== "" && restarts !== "0" ? `, ${restarts} restarts` : "";
  const waiting = status.state?.waiting;
  if (waiting) {
    const text = (waiting.reason || "Waiting") + suffix;
    return { text, tone: statusWordTone(text) === "error" ? "error" : "warning" };
  }
  const terminated = status.state?.terminated;
  if (terminated) {
    const reason = terminated.reason || "Terminated";
    return { text: reason + suffix, tone: reason === "Completed" ? "ok" : "error" };
  }
  return status.ready ? { text: "Running, ready" + suffix, tone: "ok" } : { text: "Running, not ready" + suffix, tone: "warning" };
}
