// Text from outside (cluster names through completion, the clipboard) on its way into a
// terminal: a control character in it would be acted on by the shell or the terminal instead
// of being typed. A carriage return in a pod name runs what follows it; an ESC "[201~" in the
// clipboard ends bracketed paste, so the rest runs as typed keys.

import { clipboardReadText } from "../../ipc/shell";

const tab = 0x09;
const lineFeed = 0x0a;
const carriageReturn = 0x0d;

/** C0 controls, DEL and C1 controls (U+0080..U+009F). */
function isControl(code: number): boolean {
  return code < 0x20 || (code >= 0x7f && code <= 0x9f);
}

export function hasControlCharacter(text: string): boolean {
  for (let i = 0; i < text.length; i++) if (isControl(text.charCodeAt(i))) return true;
  return false;
}

/**
 * Pasted text as it may reach the widget: tab and line ends stay (the widget's paste turns
 * them into carriage returns and brackets the text for a shell that asked for it); every other
 * control character goes, as established terminals do.
 */
export function pastableText(text: string): string {
  let out = "";
  for (const ch of text) {
    const code = ch.charCodeAt(0);
    if (!isControl(code) || code === tab || code === lineFeed || code === carriageReturn) out += ch;
  }
  return out;
}

/** Reads the clipboard and pastes what is pastable of it into the widget. */
export function pasteClipboardInto(term: { paste(text: string): void }): void {
  clipboardReadText().then(
    (text) => {
      const pastable = pastableText(text ?? "");
      if (pastable) term.paste(pastable);
    },
    () => undefined,
  );
}
