// The terminal's own keys, before the widget sees them: the completion list,
// the find bar, Tab for kubectl completion, and the clipboard keys.

import { getAppState } from "../../store/appStore";
import { attemptCompletion, completionListOwns, handleCompletionListKey, type CompletionTarget } from "./completion";

export interface TerminalKeyEvent {
  readonly type: string;
  readonly key: string;
  readonly ctrlKey: boolean;
  readonly metaKey: boolean;
  readonly altKey: boolean;
  readonly shiftKey: boolean;
  preventDefault(): void;
  stopPropagation(): void;
}

export type ClipboardKeyAction = "copy" | "paste" | "selectAll" | null;

/** What a clipboard key does: null when the widget handles the key. */
export function clipboardKeyAction(e: TerminalKeyEvent, hasSelection: boolean): ClipboardKeyAction {
  if (e.type !== "keydown") return null;
  const key = e.key.toLowerCase();
  if (e.ctrlKey && e.shiftKey && !e.altKey && !e.metaKey) {
    if (key === "c") return "copy";
    if (key === "v") return "paste";
  }
  if (!(e.ctrlKey || e.metaKey) || e.shiftKey || e.altKey) return null;
  if (key === "c") return hasSelection ? "copy" : null;
  if (key === "v") return "paste";
  if (key === "a") return "selectAll";
  return null;
}

export interface TerminalKeyContext {
  terminalId: string;
  completion: CompletionTarget;
  selection(): string;
  selectAll(): void;
  copy(text: string): void;
  paste(): void;
}

function swallow(e: TerminalKeyEvent): false {
  e.preventDefault();
  e.stopPropagation();
  return false;
}

/** The terminal's key handler: true when the widget handles the key. */
export function handleTerminalKey(e: TerminalKeyEvent, ctx: TerminalKeyContext): boolean {
  if (completionListOwns(ctx.terminalId)) {
    if (!handleCompletionListKey(e, ctx.completion.write)) return false;
  }
  if (e.type !== "keydown") return true;
  if (e.ctrlKey && e.key.toLowerCase() === "f") {
    getAppState().setTerminalSearchOpenId(ctx.terminalId);
    return swallow(e);
  }
  if (
    e.key === "Tab" &&
    !e.ctrlKey &&
    !e.metaKey &&
    !e.altKey &&
    !e.shiftKey &&
    getAppState().enableKubectlAutocomplete &&
    attemptCompletion(ctx.completion)
  ) {
    return swallow(e);
  }
  const selection = ctx.selection();
  const action = clipboardKeyAction(e, selection !== "");
  if (action === null) return true;
  if (action === "copy" && selection !== "") ctx.copy(selection);
  else if (action === "paste") ctx.paste();
  else if (action === "selectAll") ctx.selectAll();
  return swallow(e);
}
