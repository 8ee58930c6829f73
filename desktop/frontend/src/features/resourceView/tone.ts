// The tone of a table row or a value: a coloured dot or text for ok, warning and error.

import type { ExplorerColumn } from "../../ipc/explorerWire";

export type Tone = "neutral" | "ok" | "warning" | "error";

const toneRank: Record<Tone, number> = { neutral: 0, ok: 1, warning: 2, error: 3 };

export const toneColor: Record<Tone, string> = {
  neutral: "transparent",
  ok: "var(--status-ok)",
  warning: "var(--status-warn)",
  error: "var(--status-danger)",
};

const errorWords = new Set([
  "CrashLoopBackOff",
  "Error",
  "Failed",
  "ImagePullBackOff",
  "ErrImagePull",
  "ErrImageNeverPull",
  "InvalidImageName",
  "CreateContainerConfigError",
  "CreateContainerError",
  "RunContainerError",
  "OOMKilled",
  "Evicted",
  "ContainerStatusUnknown",
  "NotReady",
  "Lost",
  "BackoffLimitExceeded",
  "DeadlineExceeded",
]);
const warningWords = new Set([
  "Pending",
  "ContainerCreating",
  "PodInitializing",
  "Terminating",
  "Unknown",
  "SchedulingDisabled",
  "Released",
]);
const okWords = new Set(["Running", "Completed", "Succeeded", "Active", "Bound", "Ready", "Available", "Complete"]);

export function statusWordTone(text: string): Tone {
  const parts = text.split(/[,:]/).map((p) => p.trim());
  if (parts.some((p) => errorWords.has(p) || p.startsWith("Err"))) return "error";
  if (text.startsWith("Init:") || parts.some((p) => warningWords.has(p))) return "warning";
  if (parts.some((p) => okWords.has(p))) return "ok";
  return "neutral";
}

function conditionTone(cell: string): Tone {
  if (cell === "False") return "error";
  if (cell === "Unknown") return "warning";
  if (cell === "True") return "ok";
  return "neutral";
}

export function rowTone(columns: readonly ExplorerColumn[], cells: readonly string[]): Tone {
  const names = columns.map((c) => c.name.toLowerCase());
  const finished = names.some((n, i) => (n === "status" || n === "phase") && ["Completed", "Succeeded"].includes((cells[i] ?? "").trim()));
  let tone: Tone = "neutral";
  names.forEach((name, i) => {
    const cell = cells[i] ?? "";
    const trimmed = cell.trim();
    let t: Tone = "neutral";
    if (name === "status" || name === "phase" || name === "reason") t = statusWordTone(cell);
    else if (name === "type") t = trimmed === "Warning" ? "warning" : "neutral";
    else if (name === "ready" || name === "available" || name === "synced") {
      const m = /^(\d+)\/(\d+)$/.exec(trimmed);
      if (m) {
        const n = Number(m[1]);
        const total = Number(m[2]);
        t = finished || total === 0 ? "neutral" : n < total ? "warning" : "ok";
      } else t = conditionTone(trimmed);
    }
    if (toneRank[t] > toneRank[tone]) tone = t;
  });
  return tone;
}
