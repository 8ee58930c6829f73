// How a terminal's shell is started: the command and arguments per shell
// profile (with the kubectl alias `k` where the shell takes it on its command
// line), the panel name drawn from the command, and the page-wide values every
// terminal shares (the helper's token, ids).

import type { ShellProfile } from "../../ipc/settingsWire";

export interface LaunchCommand {
  command: string;
  args: string[];
}

/** Standard padded Base64 of the UTF-8 bytes of a text. */
export function base64Utf8(text: string): string {
  let binary = "";
  for (const byte of new TextEncoder().encode(text)) binary += String.fromCharCode(byte);
  return btoa(binary);
}

/** Standard Base64 of a text as UTF-16 little-endian, as PowerShell's -EncodedCommand takes it. */
function base64Utf16Le(text: string): string {
  let binary = "";
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    binary += String.fromCharCode(unit & 0xff, unit >> 8);
  }
  return btoa(binary);
}

/** A text as one single-quoted shell word: nothing in it is expanded or run. */
export function shellSingleQuote(text: string): string {
  return `'${text.replace(/'/g, `'\\''`)}'`;
}

const bashRcLines = "if [ -f /etc/bash.bashrc ]; then . /etc/bash.bashrc; fi\\nif [ -f ~/.bashrc ]; then . ~/.bashrc; fi\\nalias k=kubectl";

function bashAliasArgs(path: string, alias: boolean): string[] {
  if (!alias) return [];
  return ["-c", `exec ${shellSingleQuote(path)} --rcfile <(echo -e '${bashRcLines}') -i`];
}

function powershellAliasArgs(alias: boolean): string[] {
  if (!alias) return [];
  return ["-NoExit", "-EncodedCommand", base64Utf16Le("Set-Alias -Name k -Value kubectl")];
}

const wslRc = [
  "if [ -f /etc/profile ]; then . /etc/profile; fi",
  "if [ -f /etc/bash.bashrc ]; then . /etc/bash.bashrc; fi",
  "if [ -f ~/.bashrc ]; then . ~/.bashrc; fi",
  "alias k=kubectl",
]
  .map((line) => `${line}\n`)
  .join("");

export const defaultShellPath = "/bin/bash";

export function buildLaunchCommand(profile: ShellProfile | null | undefined, alias: boolean): LaunchCommand {
  if (!profile) return { command: defaultShellPath, args: bashAliasArgs(defaultShellPath, alias) };
  switch (profile.shellType) {
    case "wsl": {
      const args = profile.distribution ? ["-d", profile.distribution] : [];
      if (alias) {
        args.push("--", "bash", "-c", `echo '${btoa(wslRc)}' | base64 -d > /tmp/.quelmar_rc && exec bash --rcfile /tmp/.quelmar_rc -i`);
      }
      return { command: "wsl.exe", args };
    }
    case "powershell":
      return { command: profile.path, args: powershellAliasArgs(alias) };
    case "bash":
      return { command: profile.path, args: bashAliasArgs(profile.path, alias) };
    case "fish":
      return { command: profile.path, args: alias ? ["-C", "alias k kubectl"] : [] };
    default:
      // zsh takes its alias from the generated start-up directory instead.
      return { command: profile.path, args: [] };
  }
}

/** "/bin/bash" gives "Bash", "powershell.exe" gives "Powershell". */
export function terminalNameFromCommand(command: string): string {
  const segments = command.split(/[/\\]/);
  const last = (segments[segments.length - 1] ?? "").replace(/\.exe$/i, "");
  return last.charAt(0).toUpperCase() + last.slice(1);
}

function randomBytes(n: number): Uint8Array {
  return crypto.getRandomValues(new Uint8Array(n));
}

function hex(bytes: Uint8Array): string {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

/** A random version-4 UUID. */
export function newTerminalId(): string {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const b = randomBytes(16);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = hex(b);
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

/** The token the terminal menu helper copies into its messages: fixed for this page load. */
export const pageToken: string = hex(randomBytes(16));
