// Names of contexts and kubeconfig groups across the sidebar, the settings
// section and the connection tests, and the sidebar's filtering and grouping.

import { resolveDirectory } from "../../ipc/shell";
import type { KubeconfigSource } from "../../ipc/wire";
import { sameSource } from "../../shared/kubeconfigSource";
import { visibleText } from "../../shared/outsideText";
import type { HiddenKubernetesContext } from "../../ipc/settingsWire";
import type { DiscoveredContext } from "../../ipc/contextsWire";

export function sourceGroupKey(source: KubeconfigSource): string {
  return source.type === "wsl" ? `${source.distro}:${source.path}` : source.path;
}

export function contextKey(context: { name: string; source: KubeconfigSource }): string {
  const { name, source } = context;
  return source.type === "wsl" ? `${name}|wsl|${source.distro}|${source.path}` : `${name}|native|${source.path}`;
}

const dockerDesktopNames = new Set(["docker-desktop", "docker-for-desktop"]);

export function isDockerDesktopContext(name: string): boolean {
  return dockerDesktopNames.has(name.toLowerCase());
}

export function visibleContexts(contexts: readonly DiscoveredContext[], hidden: readonly HiddenKubernetesContext[]): DiscoveredContext[] {
  return contexts.filter(
    (c) => !isDockerDesktopContext(c.name) && !hidden.some((h) => h.contextName === c.name && sameSource(h.source, c.source)),
  );
}

/** The names of a list lowered once, for `filterByName` on every keystroke. */
export function loweredNames<T>(items: readonly T[], name: (item: T) => string): string[] {
  return items.map((item) => name(item).toLowerCase());
}

/**
 * The items whose name holds the trimmed filter, case-insensitive, given their names from
 * `loweredNames`; a blank filter keeps the list itself.
 */
export function filterByName<T>(items: readonly T[], lowered: readonly string[], filter: string): readonly T[] {
  const f = filter.trim().toLowerCase();
  if (f === "") return items;
  return items.filter((_, i) => lowered[i].includes(f));
}

export interface ContextGroup {
  key: string;
  source: KubeconfigSource;
  contexts: DiscoveredContext[];
}

/** Groups by kubeconfig source, groups and rows in list order (a group stands where its first context does). */
export function groupContexts(contexts: readonly DiscoveredContext[]): ContextGroup[] {
  const groups = new Map<string, ContextGroup>();
  for (const c of contexts) {
    const key = sourceGroupKey(c.source);
    let group = groups.get(key);
    if (!group) groups.set(key, (group = { key, source: c.source, contexts: [] }));
    group.contexts.push(c);
  }
  return [...groups.values()];
}

const isDrivePath = (p: string) => /^[A-Za-z]:[\\/]/.test(p);

/** The path with the home directory shown as "~". */
export function withTilde(path: string, home: string | null): string {
  if (!home) return path;
  const base = home.replace(/[\\/]+$/, "");
  if (base === "") return path;
  const caseless = isDrivePath(base);
  const head = path.slice(0, base.length);
  const same = caseless ? head.toLowerCase() === base.toLowerCase() : head === base;
  if (!same) return path;
  const rest = path.slice(base.length);
  if (rest === "") return "~";
  if (rest[0] === "/" || rest[0] === "\\") return `~${rest}`;
  return path;
}

/** A group's label in two parts: the directory (with its last separator) and the file name. */
export function groupLabelParts(source: KubeconfigSource, home: string | null): { dir: string; file: string } {
  if (source.type === "wsl") return { dir: "", file: visibleText(sourceGroupKey(source)) };
  const shown = withTilde(source.path, home);
  const cut = Math.max(shown.lastIndexOf("/"), shown.lastIndexOf("\\"));
  return { dir: visibleText(shown.slice(0, cut + 1)), file: visibleText(shown.slice(cut + 1)) };
}

let homeDirectory: Promise<string | null> | null = null;

/** The user's home directory, read once per page; null when it cannot be read. */
export function readHomeDirectory(): Promise<string | null> {
  homeDirectory ??= resolveDirectory("Home").catch(() => null);
  return homeDirectory;
}
