// Problems of an editor's model and the one-line hint they give the status bar.

export interface EditorProblem {
  severity: "error" | "warning";
  lineNumber: number;
  column: number;
  message: string;
}

/** A marker as the widget reports it; severities follow its MarkerSeverity (8 error, 4 warning). */
export interface MarkerLike {
  severity: number;
  startLineNumber: number;
  startColumn: number;
  message: string;
}

const errorSeverity = 8;
const warningSeverity = 4;

/** Errors and warnings of every marker owner, by line and then column; other severities dropped. */
export function problemsFromMarkers(markers: readonly MarkerLike[]): EditorProblem[] {
  const out: EditorProblem[] = [];
  for (const m of markers) {
    const severity = m.severity === errorSeverity ? "error" : m.severity === warningSeverity ? "warning" : null;
    if (!severity) continue;
    out.push({ severity, lineNumber: m.startLineNumber, column: m.startColumn, message: m.message });
  }
  return out.sort((a, b) => a.lineNumber - b.lineNumber || a.column - b.column);
}

/** The key name shown in save hints. */
export const saveKeyName = "Ctrl";

/**
 * The status-bar text for the cursor's line: its first error, else its first
 * problem, as "Ln {line}: {message}"; without one the panel's idle text.
 */
export function problemHintText(problems: readonly EditorProblem[], line: number, action: string | null): string {
  const onLine = problems.filter((p) => p.lineNumber === line);
  const shown = onLine.find((p) => p.severity === "error") ?? onLine[0];
  if (shown) return `Ln ${line}: ${shown.message}`;
  return action ? `${saveKeyName}+S ${action}` : "";
}

/** Ctrl+S or Meta+S without Shift or Alt: the save chord a panel may swallow. */
export function isSaveChord(e: Pick<KeyboardEvent, "ctrlKey" | "metaKey" | "shiftKey" | "altKey" | "key">): boolean {
  return (e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey && e.key.toLowerCase() === "s";
}
