// Operations of the webview shell's plugins. They travel over the same bridge
// as the back-end commands, under the key "plugin:<plugin>|<operation>", and
// the shell checks them against the window's capability like any command.

import { bridge, type UnlistenFn } from "./bridge";
import { BackendError } from "./errors";

export const shellOperations = [
  "plugin:app|version",
  "plugin:window|show",
  "plugin:window|set_focus",
  "plugin:window|minimize",
  "plugin:window|toggle_maximize",
  "plugin:window|close",
  "plugin:window|is_maximized",
  "plugin:window|is_visible",
  "plugin:window|is_minimized",
  "plugin:window|start_dragging",
  "plugin:window|start_resize_dragging",
  "plugin:path|resolve_directory",
  "plugin:path|resolve",
  "plugin:fs|exists",
  "plugin:fs|mkdir",
  "plugin:fs|read_text_file",
  "plugin:dialog|open",
  "plugin:opener|open_path",
  "plugin:opener|open_url",
  "plugin:clipboard|read_text",
  "plugin:clipboard|write_text",
  "plugin:process|exit",
] as const;

export type ShellOperation = (typeof shellOperations)[number];

/** Window event the shell sends on every resize of the main window. */
export const windowResizedEvent = "window://resized";

async function op<R>(key: ShellOperation, args: Record<string, unknown> = {}): Promise<R> {
  try {
    return (await bridge().invoke(key, args)) as R;
  } catch (raw) {
    throw new BackendError(key, raw);
  }
}

const mainWindow = { label: "main" };

export const appVersion = () => op<string>("plugin:app|version");

export const windowShow = () => op<null>("plugin:window|show", mainWindow);
export const windowSetFocus = () => op<null>("plugin:window|set_focus", mainWindow);
export const windowMinimize = () => op<null>("plugin:window|minimize", mainWindow);
export const windowToggleMaximize = () => op<null>("plugin:window|toggle_maximize", mainWindow);
export const windowClose = () => op<null>("plugin:window|close", mainWindow);
export const windowIsMaximized = () => op<boolean>("plugin:window|is_maximized", mainWindow);
export const windowIsVisible = () => op<boolean>("plugin:window|is_visible", mainWindow);
export const windowIsMinimized = () => op<boolean>("plugin:window|is_minimized", mainWindow);
export const windowStartDragging = () => op<null>("plugin:window|start_dragging", mainWindow);
export type ResizeDirection = "North" | "South" | "West" | "East" | "NorthWest" | "NorthEast" | "SouthWest" | "SouthEast";
export const windowStartResizeDragging = (direction: ResizeDirection) =>
  op<null>("plugin:window|start_resize_dragging", { ...mainWindow, value: direction });
export function onWindowResized(callback: () => void): Promise<UnlistenFn> {
  return bridge().listen(windowResizedEvent, () => callback());
}

export type BaseDirectory = "AppLog" | "Resource" | "Home";
export const resolveDirectory = (directory: BaseDirectory) => op<string>("plugin:path|resolve_directory", { directory });
/** A file name resolved against one of the shell's base directories. */
export const resolvePath = (directory: BaseDirectory, path: string) => op<string>("plugin:path|resolve", { directory, path });

export const fsExists = (path: string) => op<boolean>("plugin:fs|exists", { path });
export const fsMkdir = (path: string, recursive: boolean) => op<null>("plugin:fs|mkdir", { path, recursive });
export const fsReadTextFile = (path: string) => op<string>("plugin:fs|read_text_file", { path });

/** The open-file dialog for one file; null when the user cancels. */
export const dialogOpenFile = (defaultPath?: string) =>
  op<string | null>("plugin:dialog|open", { options: { multiple: false, directory: false, defaultPath } });

export const openPath = (path: string) => op<null>("plugin:opener|open_path", { path });
export const openUrl = (url: string) => op<null>("plugin:opener|open_url", { url });

export const clipboardReadText = () => op<string>("plugin:clipboard|read_text");
export const clipboardWriteText = (text: string) => op<null>("plugin:clipboard|write_text", { text });
export const processExit = (code: number) => op<null>("plugin:process|exit", { code });

declare global {
  interface Window {
    /** Given by the shell's web process extension: gives back what closed panels used. It
     *  collects at once and holds the page for a moment (a few hundred ms on a slow machine). */
    __QUELMAR_COLLECT_GARBAGE__?: () => void;
  }
}

/** How long the page must be quiet after the last closed panel before the memory is given
 *  back: the panel's views and streams let go of their objects first, and a key, click or
 *  scroll in that time puts it off again, so the short hold never lands under the user's hand. */
export const collectAfterCloseMs = 1000;
const inputEvents = ["keydown", "pointerdown", "wheel"] as const;
let collectTimer: ReturnType<typeof setTimeout> | undefined;

function armCollect(): void {
  clearTimeout(collectTimer);
  collectTimer = setTimeout(() => {
    collectTimer = undefined;
    for (const type of inputEvents) window.removeEventListener(type, armCollect, true);
    window.__QUELMAR_COLLECT_GARBAGE__?.();
  }, collectAfterCloseMs);
}

/** After a panel closed: an idle page allocates too little for the engine to start a
 *  collection itself, so what the panel held would stay taken. Closes in a row ask once; where
 *  the shell offers no such call (a browser, the tests) nothing happens. */
export function collectGarbageSoon(): void {
  if (collectTimer === undefined) {
    for (const type of inputEvents) window.addEventListener(type, armCollect, { capture: true, passive: true });
  }
  armCollect();
}
