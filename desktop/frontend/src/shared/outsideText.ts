// Text that comes from outside (file paths, names and keys read from a kubeconfig, error texts
// that quote them) as the page draws it: controls and the invisible code points that reorder
// text written out, so that nothing is hidden or turned around, and error texts cut to a
// length a panel can hold.

/** The most characters of an error text that are drawn; a longer one is cut and ends in "…". */
export const maxErrorTextLength = 500;

// C0 and C1 controls, DEL, the bidi marks, embeddings, overrides and isolates, and the line
// and paragraph separators.
// eslint-disable-next-line no-control-regex -- finding controls is the point
const hiddenCodePoints = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u2028-\u202e\u2066-\u2069]/g;

function escaped(ch: string): string {
  const code = ch.charCodeAt(0);
  if (ch === "\n") return "\\n";
  if (ch === "\r") return "\\r";
  if (ch === "\t") return "\\t";
  return code < 0x100 ? `\\x${code.toString(16).padStart(2, "0")}` : `\\u${code.toString(16).padStart(4, "0")}`;
}

/** A label (a path, a name) with its controls and bidi overrides written out. */
export function visibleText(text: string): string {
  return text.replace(hiddenCodePoints, escaped);
}

/** An error text as it is drawn: written out like a label and cut after `max` characters. */
export function visibleErrorText(text: string, max: number = maxErrorTextLength): string {
  const shown = visibleText(text);
  if (shown.length <= max) return shown;
  // not inside a surrogate pair
  let end = max;
  const last = shown.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return `${shown.slice(0, end)}…`;
}
