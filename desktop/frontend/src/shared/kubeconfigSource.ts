import type { KubeconfigSourceRef } from "../ipc/wire";

export function sameSource(a: KubeconfigSourceRef, b: KubeconfigSourceRef): boolean {
  if (a.type === "wsl" && b.type === "wsl") return a.distro === b.distro && a.path === b.path;
  return a.type === b.type && a.path === b.path;
}
