// Tab labels that tell panels apart: a name that several panels carry is numbered in the
// panels' order ("RBAC", "RBAC 2", ...), as terminals of one shell are.

export function distinctLabels(panels: readonly { id: string; name: string }[]): Map<string, string> {
  const counts = new Map<string, number>();
  for (const p of panels) counts.set(p.name, (counts.get(p.name) ?? 0) + 1);
  const taken = new Set(panels.map((p) => p.name));
  const seen = new Map<string, number>();
  const out = new Map<string, string>();
  for (const p of panels) {
    if ((counts.get(p.name) ?? 0) < 2) {
      out.set(p.id, p.name);
      continue;
    }
    let n = (seen.get(p.name) ?? 0) + 1;
    let label = n === 1 ? p.name : `${p.name} ${n}`;
    // never a label another panel already carries ("RBAC 2" opened as its own name)
    while (n > 1 && taken.has(label)) label = `${p.name} ${++n}`;
    seen.set(p.name, n);
    taken.add(label);
    out.set(p.id, label);
  }
  return out;
}
