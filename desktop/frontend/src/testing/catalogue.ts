// The page's command catalogue, read off the typed wrappers in
// src/ipc/commands.ts: every back-end command the page calls and every
// shell-plugin operation. The tests check it against the permission sets,
// and the mock back ends are keyed by its names.

import * as commands from "../ipc/commands";
import type { CommandName, CommandWrapper } from "../ipc/commands";
import { shellOperations, type ShellOperation } from "../ipc/shell";

type Exports = typeof commands;
type WrappedCommand = { [E in keyof Exports]: Exports[E] extends CommandWrapper<infer K> ? K : never }[keyof Exports];
type Unwrapped = Exclude<CommandName, WrappedCommand>;

/** The compiler refuses a command of the table that has no wrapper; the type names it. */
export const everyCommandHasAWrapper: [Unwrapped] extends [never] ? true : Unwrapped = true;

function isWrapper(value: unknown): value is CommandWrapper<CommandName> {
  return typeof value === "function" && typeof (value as { command?: unknown }).command === "string";
}

/** The wrappers by their exported names. */
export const commandWrappers: readonly [string, CommandWrapper<CommandName>][] = Object.entries(
  commands as Record<string, unknown>,
).flatMap(([name, value]) => (isWrapper(value) ? [[name, value] as [string, CommandWrapper<CommandName>]] : []));

/** Every back-end command the page calls, sorted (a command wrapped twice is listed twice). */
export const commandCatalogue: readonly CommandName[] = commandWrappers.map(([, w]) => w.command).sort();

/** Every shell-plugin operation the page calls, as "plugin:<plugin>|<operation>" keys. */
export const shellOperationCatalogue: readonly ShellOperation[] = [...shellOperations].sort();

/** Commands the back end grants the page although the page never calls them. */
export const grantedButUncalledCommands: readonly string[] = [
  "kubernetes_wrapper_rewrite_socks_proxy_host",
  "kubernetes_wrapper_restore_proxy_urls",
  "cancel_socks_proxy_setup",
  "remove_socks_proxy",
  "remove_http_header_proxy",
  "get_kvelm_bin_dir",
  // WSL kubectl tooling: granted for the tools panel, which has nothing to offer on Linux.
  "tools_wsl_kubectl_check",
  "tools_download",
  "tools_remove",
];

/** A name the page sends over the bridge: a back-end command or a shell-plugin operation. */
export type WireName = CommandName | ShellOperation;
