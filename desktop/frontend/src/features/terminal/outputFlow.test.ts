import { describe, expect, it } from "vitest";
import { OutputFlow } from "./outputFlow";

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
