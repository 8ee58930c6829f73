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
  function widget(limit?: number) {
    const tasks: (() => void)[] = [];
    const writes: number[][] = [];
    const parsing: (() => void)[] = [];
    const output = new JoinedOutput(
      (bytes, done) => {
        const copy = [...bytes];
        writes.push(copy);
        // The bytes stay as written until the widget has parsed them (buffers are reused).
        parsing.push(() => {
          expect([...bytes]).toEqual(copy);
          done();
        });
      },
      (run) => tasks.push(run),
      limit,
    );
    const endTask = () => tasks.splice(0).forEach((run) => run());
    return { output, writes, parsing, tasks, endTask };
  }

  it("writes what one task handed over as one piece, in order", () => {
    const w = widget();
    w.output.push(Uint8Array.of(0, 27, 0x9b));
    w.output.push(new Uint8Array(0));
    w.output.push(Uint8Array.of(0xff, 10));
    expect(w.tasks).toHaveLength(1);
    expect(w.writes).toEqual([]);
    w.endTask();
    expect(w.writes).toEqual([[0, 27, 0x9b, 0xff, 10]]);
    w.parsing.shift()!();
    w.output.push(Uint8Array.of(1));
    w.endTask();
    expect(w.writes).toEqual([[0, 27, 0x9b, 0xff, 10], [1]]); // an idle widget gets the next task's at once

    const alone = Uint8Array.of(7);
    let written: Uint8Array | null = null;
    const single = new JoinedOutput(
      (bytes) => (written = bytes),
      (run) => run(),
    );
    single.push(alone);
    expect(written).toBe(alone); // a lone piece is not copied
  });

  it("joins what arrives while the widget parses, up to the limit, and loses nothing", () => {
    const w = widget(8);
    w.output.push(Uint8Array.of(1, 2));
    w.endTask();
    // The widget is parsing [1, 2]: the next tasks' pieces wait and are joined.
    w.output.push(Uint8Array.of(3));
    w.endTask();
    w.output.push(Uint8Array.of(4, 5));
    w.endTask();
    expect(w.writes).toEqual([[1, 2]]);
    w.parsing.shift()!();
    expect(w.writes).toEqual([
      [1, 2],
      [3, 4, 5],
    ]);

    // Reaching the limit sends the joined piece as a second write waiting; a third waits again.
    w.output.push(Uint8Array.of(6, 7, 8, 9));
    w.output.push(Uint8Array.of(10, 11, 12, 13));
    expect(w.writes).toHaveLength(3);
    expect(w.writes[2]).toEqual([6, 7, 8, 9, 10, 11, 12, 13]);
    w.output.push(Uint8Array.of(14));
    w.endTask();
    expect(w.writes).toHaveLength(3);
    w.parsing.shift()!(); // [3, 4, 5] parsed: one still in the widget, [14] waits for it
    expect(w.writes).toHaveLength(3);
    w.parsing.shift()!();
    expect(w.writes.flat()).toEqual(Array.from({ length: 14 }, (_, i) => i + 1));
    expect(w.writes[3]).toEqual([14]);

    // Joined writes reuse parsed buffers; one still in the widget is never written over.
    for (let round = 0; round < 4; round++) {
      w.output.push(Uint8Array.of(round, 1, 2, 3));
      w.output.push(Uint8Array.of(round, 4, 5, 6)); // the limit: a second write waiting
      w.output.push(Uint8Array.of(round, 7));
      w.output.push(Uint8Array.of(round, 8));
      w.endTask();
      while (w.parsing.length > 0) w.parsing.shift()!();
    }
    expect(w.writes.slice(4).flat()).toEqual([
      0, 1, 2, 3, 0, 4, 5, 6, 0, 7, 0, 8, 1, 1, 2, 3, 1, 4, 5, 6, 1, 7, 1, 8, 2, 1, 2, 3, 2, 4, 5, 6, 2, 7, 2, 8, 3, 1, 2, 3, 3, 4, 5, 6, 3,
      7, 3, 8,
    ]);
  });

  it("writes the pieces of one batch as one view of its buffer, and copies pieces that do not follow on", () => {
    const batch = Uint8Array.of(9, 1, 2, 3, 4, 5, 6, 9);
    const cases: { name: string; pieces: Uint8Array[]; bytes: number[]; view: boolean }[] = [
      {
        name: "one after another",
        pieces: [batch.subarray(1, 3), batch.subarray(3, 4), batch.subarray(4, 7)],
        bytes: [1, 2, 3, 4, 5, 6],
        view: true,
      },
      { name: "a gap between", pieces: [batch.subarray(1, 3), batch.subarray(4, 7)], bytes: [1, 2, 4, 5, 6], view: false },
      { name: "out of order", pieces: [batch.subarray(4, 7), batch.subarray(1, 4)], bytes: [4, 5, 6, 1, 2, 3], view: false },
      { name: "two buffers", pieces: [batch.subarray(1, 3), Uint8Array.of(3, 4)], bytes: [1, 2, 3, 4], view: false },
    ];
    for (const c of cases) {
      let written: Uint8Array | null = null;
      const tasks: (() => void)[] = [];
      const output = new JoinedOutput(
        (bytes) => (written = bytes),
        (run) => tasks.push(run),
      );
      for (const piece of c.pieces) output.push(piece);
      tasks.forEach((run) => run());
      expect([...written!], c.name).toEqual(c.bytes);
      expect(written!.buffer === batch.buffer, c.name).toBe(c.view);
    }
  });

  it("goes on after a write the widget refused at once", () => {
    const writes: number[][] = [];
    const output = new JoinedOutput(
      (bytes, done) => {
        writes.push([...bytes]);
        done(); // refused: nothing stays in the widget
      },
      (run) => run(),
    );
    output.push(Uint8Array.of(1));
    output.push(Uint8Array.of(2));
    expect(writes).toEqual([[1], [2]]);
  });
});
