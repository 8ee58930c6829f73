// Texts of the exec credential dialog's detail boxes.

import type { ExecCredentialDescription } from "../../ipc/contextsWire";

export function formatArgumentList(list: readonly string[]): string {
  if (list.length === 0) return "(none)";
  return list.map((arg, i) => `[${i}] ${arg}`).join("\n");
}

export function formatEnvironmentEntries(list: readonly Record<string, unknown>[]): string {
  if (list.length === 0) return "(none configured)";
  return list
    .map((entry) => {
      const keys = Object.keys(entry);
      if (keys.length === 2 && "name" in entry && "value" in entry) return `${String(entry.name)}=${String(entry.value)}`;
      return keys
        .sort()
        .map((k) => `${k}=${String(entry[k])}`)
        .join(", ");
    })
    .join("\n");
}

export function formatSourceLine(c: Pick<ExecCredentialDescription, "sourceFile" | "resolvedSourceFile">): string {
  if (c.resolvedSourceFile === c.sourceFile) return c.sourceFile;
  return `${c.sourceFile}\nResolved by host as: ${c.resolvedSourceFile}`;
}

export function formatInheritedEnvironment(excluded: readonly string[]): string {
  if (excluded.length === 0) return "All variables inherited from the Quelmar process";
  return `Inherited from Quelmar except: ${excluded.join(", ")}`;
}

export function formatCredentialProtocol(
  c: Pick<ExecCredentialDescription, "apiVersion" | "interactiveMode" | "provideClusterInfo">,
): string {
  return [
    `API version: ${c.apiVersion || "(unspecified)"}`,
    `Interactive mode: ${c.interactiveMode || "(unspecified)"}`,
    `Provide cluster info: ${c.provideClusterInfo ? "yes" : "no"}`,
  ].join("\n");
}
