// The terminal menu helper's channel: `kvelm` writes each message into the
// terminal's output as ESC ] 5379 ; token ; base64(JSON) BEL. Every terminal's
// parser hands the text after "5379;" here; a message with this page's token
// that passes its checks is carried out with the page's own operations. No
// message ever shows in the terminal, whether it is acted on or not.

import type { KubeconfigSource } from "../../ipc/wire";
import { sameSource } from "../../shared/kubeconfigSource";
import { getAppState } from "../../store/appStore";
import type { SettingsSectionType } from "../settings/settingsSlice";
import type { ShellProfile } from "../../ipc/settingsWire";
import { openPanelByName } from "../workbench/panelHost";
import type { KvelmHintTimers } from "./terminalSlice";
import { activatePanel, createPanel, focusWorkbenchCell, removePanel, type TerminalFactory } from "../workbench/panelOps";
import { switchContext, switchNamespace as startNamespaceSwitch } from "../contexts/contextSwitching";

export type MenuCommand =
  | { action: "ns"; name: string }
  | { action: "ctx"; name: string }
  | { action: "term"; shell: string | null }
  | { action: "explorer" }
  | { action: "rbac" }
  | { action: "kubeconfig" }
  | { action: "focus"; index: number }
  | { action: "switch"; id: string }
  | { action: "move"; id: string; cell: number }
  | { action: "close"; id: string }
  | { action: "settings"; section: SettingsSectionType | null }
  | { action: "hints"; show: boolean }
  | { action: "hint"; text: string }
  | { action: "split"; rows: number; cols: number };

const settingsSections: readonly string[] = ["general", "terminal", "kubeconfig", "actionWheel", "tools", "shortcuts", "about"];

export const hintTextLimit = 120;
export const kvelmHintTimeoutMs = 120_000;

type Fields = Record<string, unknown>;

function nonBlank(m: Fields, key: string): string | null {
  const v = m[key];
  return typeof v === "string" && v.trim() !== "" ? v.trim() : null;
}

function wholeIn(m: Fields, key: string, min: number, max: number): number | null {
  const v = m[key];
  return typeof v === "number" && Number.isInteger(v) && v >= min && v <= max ? v : null;
}

/** The checked command of one message, or null when it is invalid. */
export function checkMenuMessage(m: Fields): MenuCommand | null {
  if (m.v !== 1) return null;
  switch (m.action) {
    case "ns":
    case "ctx": {
      const name = nonBlank(m, "name");
      return name === null ? null : { action: m.action, name };
    }
    case "term": {
      if (!("shell" in m)) return { action: "term", shell: null };
      const shell = nonBlank(m, "shell");
      return shell === null ? null : { action: "term", shell };
    }
    case "explorer":
    case "rbac":
    case "kubeconfig":
      return { action: m.action };
    case "focus": {
      const index = wholeIn(m, "index", 1, 9);
      return index === null ? null : { action: "focus", index };
    }
    case "switch":
    case "close": {
      const id = nonBlank(m, "id");
      return id === null ? null : { action: m.action, id };
    }
    case "move": {
      const id = nonBlank(m, "id");
      const cell = wholeIn(m, "cell", 1, 9);
      return id === null || cell === null ? null : { action: "move", id, cell };
    }
    case "settings": {
      if (!("section" in m)) return { action: "settings", section: null };
      const section = m.section;
      return typeof section === "string" && settingsSections.includes(section)
        ? { action: "settings", section: section as SettingsSectionType }
        : null;
    }
    case "hints":
      return typeof m.show === "boolean" ? { action: "hints", show: m.show } : null;
    case "hint": {
      if (typeof m.text !== "string") return null;
      const text = m.text
        // eslint-disable-next-line no-control-regex
        .replace(/[\u0000-\u001f\u007f]/g, " ")
        .slice(0, hintTextLimit)
        .trim();
      return { action: "hint", text };
    }
    case "split": {
      const rows = wholeIn(m, "rows", 1, 3);
      const cols = wholeIn(m, "cols", 1, 3);
      return rows === null || cols === null ? null : { action: "split", rows, cols };
    }
    default:
      return null;
  }
}

/** Token check, Base64, UTF-8 and JSON of the text after "5379;"; null for anything invalid. */
export function parseMenuSequence(data: string, token: string): MenuCommand | null {
  const cut = data.indexOf(";");
  if (cut < 0 || data.slice(0, cut) !== token) return null;
  let text: string;
  try {
    const binary = atob(data.slice(cut + 1));
    text = new TextDecoder("utf-8").decode(Uint8Array.from(binary, (c) => c.charCodeAt(0)));
  } catch {
    return null;
  }
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) return null;
  return checkMenuMessage(value as Fields);
}

// ---- carrying a command out ----

export interface MenuDeps {
  createTerminal: TerminalFactory;
  /** Settles with the switch's answer; `onError` first gets an empty report at the start. */
  switchNamespace: (
    name: string,
    setIgnoreNextChange: (value: boolean) => void,
    onError: (message: string) => void,
    onSuccess: () => void,
  ) => Promise<void>;
  switchContext: (source: KubeconfigSource, contextName: string) => void;
}

/** The page's namespace switch, waited for until it has its answer. */
function switchNamespace(...[name, setIgnore, onError, onSuccess]: Parameters<MenuDeps["switchNamespace"]>): Promise<void> {
  return new Promise((resolve) => {
    startNamespaceSwitch(
      name,
      (error) => {
        onError(error?.message ?? "");
        if (error) resolve();
      },
      setIgnore,
      () => {
        onSuccess();
        resolve();
      },
    );
  });
}

/** Cancels the pending timer of one state and, while the state is on, ends it after 120 s. */
function restartTimer(key: keyof KvelmHintTimers, on: boolean, end: () => void): void {
  const pending = getAppState().kvelmHintTimers[key];
  if (pending !== null) clearTimeout(pending);
  if (!on) {
    if (pending !== null) getAppState().setKvelmHintTimer(key, null);
    return;
  }
  const timer = setTimeout(() => {
    if (getAppState().kvelmHintTimers[key] !== timer) return;
    getAppState().setKvelmHintTimer(key, null);
    end();
  }, kvelmHintTimeoutMs);
  getAppState().setKvelmHintTimer(key, timer);
}

function alert(title: string, message: string): void {
  getAppState().setErrorMessageAndTitle(title, message);
}

function cellCount(): { rows: number; cols: number; n: number } {
  const { rows, cols } = getAppState().gridLayout;
  return { rows, cols, n: rows * cols };
}

function pickContext(name: string) {
  const s = getAppState();
  const named = s.discoveredContexts.filter((c) => c.name === name);
  const activeSource = s.activeDiscoveredContext?.source;
  const hidden = (c: (typeof named)[number]) =>
    s.hiddenKubernetesContexts.some((h) => h.contextName === c.name && sameSource(h.source, c.source));
  return (
    (activeSource ? named.find((c) => sameSource(c.source, activeSource)) : undefined) ?? named.find((c) => !hidden(c)) ?? named[0] ?? null
  );
}

function findProfile(shell: string): ShellProfile | null {
  const wanted = shell.toLowerCase();
  return getAppState().shellProfiles.find((p) => p.name.toLowerCase() === wanted) ?? null;
}

export async function runMenuCommand(cmd: MenuCommand, deps: MenuDeps): Promise<void> {
  const s = getAppState();
  const panelOpen = (id: string) => s.panels.some((p) => p.id === id);
  switch (cmd.action) {
    case "ns":
      await deps.switchNamespace(
        cmd.name,
        s.setIgnoreNextKubeconfigNamespaceChange,
        (message) => {
          if (message !== "") alert("Namespace switch failed", message);
        },
        () => getAppState().setReFetchKubernetesNamespaces(true),
      );
      return;
    case "ctx": {
      const found = pickContext(cmd.name);
      if (!found) {
        alert("Context not found", `No kubeconfig Quelmar discovered defines a context named "${cmd.name}".`);
        return;
      }
      deps.switchContext(found.source, found.name);
      return;
    }
    case "term": {
      if (cmd.shell === null) {
        await createPanel(deps.createTerminal);
        return;
      }
      const profile = findProfile(cmd.shell);
      if (!profile) {
        const names = s.shellProfiles.map((p) => p.name);
        alert("Shell not found", `No shell profile named "${cmd.shell}". Available: ${names.length > 0 ? names.join(", ") : "none"}.`);
        return;
      }
      await createPanel(deps.createTerminal, profile);
      return;
    }
    case "explorer":
      if (!s.enableResourceExplorer) {
        alert("Resource explorer disabled", "Enable the resource explorer in Settings before opening it from the terminal.");
        return;
      }
      openPanelByName("resourceExplorer");
      return;
    case "rbac":
      if (!s.enableRbacViewer) {
        alert("RBAC viewer disabled", "Enable the RBAC viewer in Settings before opening it from the terminal.");
        return;
      }
      openPanelByName("rbac");
      return;
    case "kubeconfig":
      openPanelByName("kubeconfigEditor");
      return;
    case "focus": {
      const { rows, cols, n } = cellCount();
      if (cmd.index > n) {
        alert("No such panel", `Cannot focus cell ${cmd.index}. The current ${rows} x ${cols} layout has ${n} cell(s).`);
        return;
      }
      focusWorkbenchCell(cmd.index - 1);
      return;
    }
    case "switch":
      if (!panelOpen(cmd.id)) {
        alert("Panel gone", "That panel has since been closed.");
        return;
      }
      activatePanel(cmd.id);
      return;
    case "move": {
      if (!panelOpen(cmd.id)) {
        alert("Panel gone", "That panel has since been closed.");
        return;
      }
      const { rows, cols, n } = cellCount();
      if (cmd.cell > n) {
        alert("No such cell", `Cannot move to cell ${cmd.cell}. The current ${rows} x ${cols} layout has ${n} cell(s).`);
        return;
      }
      s.pushPanelToCell(cmd.id, cmd.cell - 1);
      return;
    }
    case "close":
      if (!panelOpen(cmd.id)) {
        alert("Panel gone", "That panel has already been closed.");
        return;
      }
      if (s.panels.length <= 1) {
        alert("Cannot close", "This is the last panel. The workbench cannot be empty.");
        return;
      }
      removePanel(cmd.id);
      return;
    case "settings":
      s.setSettingsOpenSection({ type: cmd.section ?? "general" });
      return;
    case "hints":
      s.setKvelmCellHintsActive(cmd.show);
      restartTimer("hints", cmd.show, () => getAppState().setKvelmCellHintsActive(false));
      return;
    case "hint":
      s.setKvelmHint(cmd.text);
      restartTimer("hint", cmd.text !== "", () => getAppState().setKvelmHint(""));
      return;
    case "split":
      s.setGridLayout({ rows: cmd.rows, cols: cmd.cols });
      return;
  }
}

export const defaultMenuSwitching: Pick<MenuDeps, "switchNamespace" | "switchContext"> = { switchNamespace, switchContext };

/**
 * The OSC 5379 handler of every terminal: checks the message and carries it
 * out without holding up the terminal's output. Always reports the sequence
 * as handled.
 */
export function handleMenuSequence(data: string, token: string, deps: MenuDeps): true {
  const cmd = parseMenuSequence(data, token);
  if (cmd) runMenuCommand(cmd, deps).catch((err: unknown) => console.error("kvelm command failed:", err));
  return true;
}
