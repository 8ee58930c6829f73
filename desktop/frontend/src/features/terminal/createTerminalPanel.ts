// Starting a terminal: the shell's command line and environment (kubectl on
// the snapshot kubeconfig, the helper's token, shell names and panel-state
// file, the zsh alias directory), the session from pty_spawn, and the widget.

import { createElement } from "react";
import {
  getKvelmStateFilePath,
  getSnapshotKubeconfigPath,
  ptyKill,
  ptySpawn,
  resolveKubeconfigForWsl,
  shellPrepareZshAliasDir,
} from "../../ipc/commands";
import { PanelType } from "../../shared/panel";
import { uiConstants } from "../../shared/uiConstants";
import { getAppState } from "../../store/appStore";
import type { ShellProfile } from "../../ipc/settingsWire";
import { TerminalPanelView } from "./TerminalPanelView";
import type { attachTerminal } from "./attachTerminal";
import { base64Utf8, buildLaunchCommand, newTerminalId, pageToken, terminalNameFromCommand } from "./launch";
import type { TerminalPanel } from "./panels";
import { shellKindOf } from "./shellWords";

export { createPendingTerminalPanel } from "./pendingPanel";

export const startFailure = "Failed to start shell";

/** The path as the profile's WSL distribution sees it, or unchanged for other shells. */
async function pathForShell(path: string, profile: ShellProfile | null): Promise<string> {
  if (profile?.shellType === "wsl" && profile.distribution) {
    return resolveKubeconfigForWsl({ windowsPath: path, targetWslDistro: profile.distribution });
  }
  return path;
}

/** The environment the page sets for a terminal on top of the application's own. */
export async function buildTerminalEnv(profile: ShellProfile | null): Promise<Record<string, string>> {
  const s = getAppState();
  const env: Record<string, string> = { ...(profile?.environmentVariables ?? {}) };
  env.KUBECONFIG = await pathForShell(await getSnapshotKubeconfigPath(), profile);

  if (s.enableKubectlAlias && profile?.shellType === "zsh") {
    try {
      const zsh = await shellPrepareZshAliasDir();
      const own = profile.environmentVariables?.ZDOTDIR;
      const userDir = own !== undefined ? own : (zsh.userZdotdir ?? "");
      if (userDir !== "") env.QUELMAR_USER_ZDOTDIR = userDir;
      env.ZDOTDIR = zsh.dir;
    } catch {
      // without the alias directory zsh starts with the user's own files
    }
  }

  env.KVELM_TOKEN = pageToken;
  if (s.shellProfiles.length > 0) env.KVELM_SHELLS = base64Utf8(JSON.stringify(s.shellProfiles.map((p) => p.name)));
  try {
    env.KVELM_STATE_FILE = await pathForShell(await getKvelmStateFilePath(), profile);
  } catch {
    // kvelm then shows no panels
  }
  return env;
}

type Attach = typeof attachTerminal;

// The widget and its add-ons load with the first terminal, not with the page.
let widgetLoading: Promise<Attach> | null = null;
function loadAttach(): Promise<Attach> {
  widgetLoading ??= import("./attachTerminal").then(
    (m) => m.attachTerminal,
    (err: unknown) => {
      widgetLoading = null;
      throw err;
    },
  );
  return widgetLoading;
}

/** Starts a terminal for a profile (or the default shell); fails with "Failed to start shell". */
export async function createTerminalPanel(profile?: ShellProfile | null, attachWith?: Attach): Promise<TerminalPanel> {
  const chosen = profile ?? null;
  // Started at once so the module arrives while the environment is read.
  const widget = attachWith ? Promise.resolve(attachWith) : loadAttach();
  widget.catch(() => undefined);
  let id: string;
  let host: HTMLDivElement;
  let launch: ReturnType<typeof buildLaunchCommand>;
  let env: Record<string, string>;
  try {
    id = newTerminalId();
    launch = buildLaunchCommand(chosen, getAppState().enableKubectlAlias);
    host = document.createElement("div");
    host.className = id;
    host.style.width = "100%";
    host.style.height = "100%";
    env = await buildTerminalEnv(chosen);
  } catch {
    throw new Error(startFailure);
  }
  let attach: Attach;
  try {
    attach = await widget;
  } catch (err) {
    console.error("Failed to load the terminal widget:", err);
    throw new Error(startFailure, { cause: err });
  }

  const s = getAppState();
  let session: number;
  try {
    session = await ptySpawn({
      file: launch.command,
      args: launch.args,
      cols: uiConstants.terminalInitialCols,
      rows: uiConstants.terminalInitialRows,
      name: null,
      cwd: chosen?.workingDirectory ?? null,
      env,
      terminalId: id,
      enableBuiltInEditor: s.enableBuiltInEditor,
      useBundledKubectl: s.useBundledKubectl,
      distribution: chosen?.distribution ?? null,
    });
  } catch {
    throw new Error(startFailure);
  }

  let attached: Awaited<ReturnType<Attach>>;
  try {
    attached = await attach(host, id, session, createTerminalPanel, shellKindOf(chosen));
  } catch {
    // Nothing holds the session any more: end it rather than leave a shell running unseen.
    void ptyKill({ pid: session }).catch(() => undefined);
    throw new Error(startFailure);
  }

  return {
    type: PanelType.Terminal,
    id,
    name: chosen?.name ?? terminalNameFromCommand(launch.command),
    isActive: true,
    isReady: true,
    view: createElement(TerminalPanelView, { terminalId: id }),
    terminalRef: { current: host },
    terminal: attached.terminal,
    searchAddon: attached.searchAddon,
    fitAddon: attached.fitAddon,
    resizeObserver: attached.resizeObserver,
    terminalCleanup: attached.cleanup,
    isShellReady: attached.outputArrived,
    isCreating: false,
    ptyPid: session,
    shellProfile: chosen,
    additionalInfo: null,
  };
}
