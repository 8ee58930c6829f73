// The table's filter box: selectors for the server, free text for the loaded page.

export interface TableFilter {
  freeText: string;
  labelSelector: string | null;
  fieldSelector: string | null;
}

const flag = /^(-l|--selector|--field-selector)(=(.*))?$/;
const selectorPart = /^!?[A-Za-z0-9][A-Za-z0-9._/-]*((==?|!=)[A-Za-z0-9._-]*)?$/;
const fieldPrefixes = ["metadata.", "spec.", "status.", "involvedObject.", "regarding."];

export function parseTableFilter(text: string): TableFilter {
  const tokens = text
    .trim()
    .split(/\s+/)
    .filter((t) => t !== "");
  const labels: string[] = [];
  const fields: string[] = [];
  const free: string[] = [];
  for (let i = 0; i < tokens.length; i++) {
    const token = tokens[i];
    const f = flag.exec(token);
    if (f) {
      let value = f[2] !== undefined ? f[3] : undefined;
      if (value === undefined && i + 1 < tokens.length) value = tokens[++i];
      if (value) (f[1] === "--field-selector" ? fields : labels).push(value);
      continue;
    }
    const parts = token.split(",");
    if (/[=!]/.test(token) && parts.every((p) => selectorPart.test(p))) {
      (parts.every((p) => fieldPrefixes.some((x) => p.startsWith(x))) ? fields : labels).push(token);
      continue;
    }
    free.push(token.toLowerCase());
  }
  return {
    freeText: free.join(" "),
    labelSelector: labels.length ? labels.join(",") : null,
    fieldSelector: fields.length ? fields.join(",") : null,
  };
}

// What a Kubernetes object name may be (the field selector matches names exactly).
const objectName = /^[a-z0-9]([a-z0-9.-]{0,251}[a-z0-9])?$/;

/**
 * The filter that asks the server for the object named by the free text, on every page:
 * the one free word becomes `metadata.name=<word>`, the selectors stay. None when the free
 * text is not one word that can be a name, or a field selector is already set.
 */
export function nameSearchOf(text: string): string | null {
  const parsed = parseTableFilter(text);
  if (parsed.fieldSelector !== null || !objectName.test(parsed.freeText)) return null;
  const word = parsed.freeText;
  const tokens = text.trim().split(/\s+/);
  const at = tokens.findIndex((t) => t.toLowerCase() === word);
  if (at < 0) return null;
  tokens[at] = `metadata.name=${word}`;
  return tokens.join(" ");
}
