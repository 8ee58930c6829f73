// Pure rules of the workbench grid: clamping cell indexes and redistributing
// the cells' panel stacks when the grid changes size.

export function clampCellIndex(index: number, cellCount: number): number {
  if (cellCount <= 0 || index < 0) return 0;
  return index >= cellCount ? cellCount - 1 : index;
}

/**
 * Grows or shrinks a list of stacks to `n`. A new stack takes the panel just
 * below the shown one from the tallest stack holding at least two panels
 * (lowest index among equals); removed stacks are appended, in order, to the
 * bottom of the stack that is then the last one.
 */
export function redistributeStacks(stacks: readonly (readonly string[])[], n: number): string[][] {
  const out = stacks.map((s) => [...s]);
  while (out.length < n) {
    let donor = -1;
    for (let i = 0; i < out.length; i++) {
      if (out[i].length >= 2 && (donor < 0 || out[i].length > out[donor].length)) donor = i;
    }
    if (donor < 0) {
      out.push([]);
    } else {
      const [taken] = out[donor].splice(1, 1);
      out.push([taken]);
    }
  }
  while (out.length > n && out.length > 0) {
    const removed = out.pop()!;
    if (out.length > 0) out[out.length - 1].push(...removed);
  }
  return out;
}
