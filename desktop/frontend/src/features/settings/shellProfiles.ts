// Shell profiles as the page edits them: labels, the identity that matches a
// detected shell with a saved profile, the environment text and new profiles.

import type { ShellProfile, ShellType } from "../../ipc/settingsWire";

export const shellTypeLabels: Record<ShellType, string> = {
  bash: "Bash",
  zsh: "Zsh",
  fish: "Fish",
  powershell: "PowerShell",
  wsl: "WSL",
};

export const shellTypes = Object.keys(shellTypeLabels) as ShellType[];

/** The name shown in menus: a WSL profile's "WSL: " prefix is dropped. */
export function shellProfileLabel(profile: Pick<ShellProfile, "shellType" | "name">): string {
  return profile.shellType === "wsl" && profile.name.startsWith("WSL: ") ? profile.name.slice(5) : profile.name;
}

/** Detected shells and saved profiles are the same shell when these keys are equal. */
export function profileIdentityKey(profile: Pick<ShellProfile, "shellType" | "path" | "distribution">): string {
  return JSON.stringify([profile.shellType, profile.path.toLowerCase(), profile.distribution ?? ""]);
}

/** The detected list, each profile keeping the id of the first unused saved profile that is the same shell. */
export function mergeDetectedProfiles(detected: readonly ShellProfile[], current: readonly ShellProfile[]): ShellProfile[] {
  const used = new Set<number>();
  return detected.map((profile) => {
    const key = profileIdentityKey(profile);
    const index = current.findIndex((c, i) => !used.has(i) && profileIdentityKey(c) === key);
    if (index < 0) return profile;
    used.add(index);
    return { ...profile, id: current[index].id };
  });
}

/** KEY=value lines; blanks around key and value are dropped, a later key wins, other lines are ignored. */
export function parseEnvironmentText(text: string): Record<string, string> {
  const out: Record<string, string> = {};
  if (text.trim() === "") return out;
  for (const raw of text.split("\n")) {
    const line = raw.trim();
    const eq = line.indexOf("=");
    if (line === "" || eq < 1) continue;
    const key = line.slice(0, eq).trim();
    if (key === "") continue;
    out[key] = line.slice(eq + 1).trim();
  }
  return out;
}

export function environmentText(variables: Record<string, string> | undefined): string {
  if (!variables) return "";
  return Object.entries(variables)
    .map(([key, value]) => `${key}=${value}`)
    .join("\n");
}

/** The file name of a path without its extension ("/usr/bin/zsh" and "C:\\...\\pwsh.exe" give "zsh" and "pwsh"). */
export function fileNameOfPath(path: string): string {
  const name = path.replace(/\\/g, "/").split("/").pop() ?? "";
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

export interface ProfileForm {
  shellType: ShellType;
  name: string;
  path: string;
  workingDirectory: string;
  environment: string;
  distribution: string;
}

export const emptyProfileForm: ProfileForm = {
  shellType: "bash",
  name: "",
  path: "",
  workingDirectory: "",
  environment: "",
  distribution: "",
};

/** The profile "Add" makes of the form, or null when the path is blank. */
export function profileFromForm(form: ProfileForm, newId: () => string): ShellProfile | null {
  const path = form.path.trim();
  if (path === "") return null;
  const profile: ShellProfile = {
    id: newId(),
    shellType: form.shellType,
    name: form.name.trim() || fileNameOfPath(path),
    executable: fileNameOfPath(path),
    version: "",
    path,
    environmentVariables: parseEnvironmentText(form.environment),
  };
  const dir = form.workingDirectory.trim();
  if (dir !== "") profile.workingDirectory = dir;
  const distribution = form.distribution.trim();
  if (form.shellType === "wsl" && distribution !== "") profile.distribution = distribution;
  return profile;
}

/** The list without `id`, and the default that follows from it. */
export function deleteProfile(
  profiles: readonly ShellProfile[],
  defaultShellId: string | null,
  id: string,
): { profiles: ShellProfile[]; defaultShellId: string | null } {
  const rest = profiles.filter((p) => p.id !== id);
  const nextDefault = defaultShellId === id ? (rest[0]?.id ?? null) : defaultShellId;
  return { profiles: rest, defaultShellId: nextDefault };
}
