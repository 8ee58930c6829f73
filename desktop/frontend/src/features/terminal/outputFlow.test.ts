import { describe, expect, it } from "vitest";
import { JoinedOutput, OutputFlow } from "./outputFlow";

describe("OutputFlow", () => {
  it("pauses once past the high mark, once, and resumes below the low mark", () => {
    const calls: boolean[] = [];
    const flow = new OutputFlow((paused) => calls.push(paused), 100, 20);
    flow.written(60);
    flow.written(40);
    expect(calls).toEqual([]); // exactly at the mark is not past it
    flow.written(1);
    flow.written(500); // more arrives while the pause is on its way
    expect(calls).toEqual([true]);
    flow.parsed(500);
    flow.parsed(81);
    expect(calls).toEqual([true]); // 20 still waiting: not below the low mark
    flow.parsed(1);
    expect(calls).toEqual([true, false]);
    flow.parsed(19);
    flow.parsed(5); // never below nothing
    flow.written(100);
    expect(calls).toEqual([true, false]);
    flow.written(1);
    expect(calls).toEqual([true, false, true]);
  });
});

describe("JoinedOutput", () => {
  it("writes what one task handed over as one piece, in order, and the next task's apart", () => {
    const tasks: (() => void)[] = [];
    const writes: number[][] = [];
    const output = new JoinedOutput(
      (bytes) => writes.push([...bytes]),
      (run) => tasks.push(run),
    );
    output.push(Uint8Array.of(0, 27, 0x9b));
    output.push(new Uint8Array(0));
    output.push(Uint8Array.of(0xff, 10));
    expect(tasks).toHaveLength(1);
    expect(writes).toEqual([]);
    tasks.shift()!();
    expect(writes).toEqual([[0, 27, 0x9b, 0xff, 10]]);

    const alone = Uint8Array.of(7);
    let written: Uint8Array | null = null;
    const single = new JoinedOutput(
      (bytes) => (written = bytes),
      (run) => run(),
    );
    single.push(alone);
    expect(written).toBe(alone); // a lone piece is not copied
    output.push(Uint8Array.of(1));
    tasks.shift()!();
    expect(writes).toEqual([[0, 27, 0x9b, 0xff, 10], [1]]);
  });
});
