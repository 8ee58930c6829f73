import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cutLogLine, LogBuffer, logCutMark, maxLogLineChars } from "./logBuffer";
import { bufferRedrawGap, LogViewer, logRowHeight, maxDrawnLineChars } from "./LogViewer";

describe("log buffer", () => {
  it("keeps the newest lines within its line limit and its text limit", () => {
    const byLines = new LogBuffer(3);
    byLines.append(["a", "b"]);
    byLines.append(["c", "d", "e"]);
    expect([byLines.lines(), byLines.dropped, byLines.dropCause]).toEqual([["c", "d", "e"], 2, "lines"]);

    const byText = new LogBuffer(10000, 1000);
    byText.append(Array.from({ length: 10 }, (_, i) => String(i).repeat(300)));
    expect([byText.length, byText.at(0)[0], byText.chars, byText.dropCause]).toEqual([3, "7", 900, "text"]);
    byText.append(["x".repeat(5000)]);
    expect(byText.lines()).toEqual(["x".repeat(5000)]); // the newest line stays, even alone over the limit

    byText.reset(["fresh"]);
    expect([byText.lines(), byText.dropped, byText.dropCause, byText.chars]).toEqual([["fresh"], 0, null, 5]);
  });

  it("stays flat while a pod writes megabyte lines without end", () => {
    const buffer = new LogBuffer(100000);
    const megabyte = "y".repeat(1 << 20);
    for (let batch = 0; batch < 50; batch++) buffer.append(Array.from({ length: 20 }, () => megabyte));
    expect(buffer.chars).toBeLessThanOrEqual(buffer.maxChars);
    expect(buffer.length).toBe(Math.floor(buffer.maxChars / (maxLogLineChars + logCutMark.length)));
    expect(buffer.at(0).endsWith(logCutMark)).toBe(true);
  });

  it.each([
    { name: "a short line", line: "abc", want: "abc" },
    { name: "a line at the limit", line: "a".repeat(maxLogLineChars), want: "a".repeat(maxLogLineChars) },
    { name: "a longer line", line: "a".repeat(maxLogLineChars + 1), want: "a".repeat(maxLogLineChars) + logCutMark },
    { name: "a line the back end cut", line: "a".repeat(maxLogLineChars) + logCutMark, want: "a".repeat(maxLogLineChars) + logCutMark },
    { name: "a pair at the cut", line: "a".repeat(maxLogLineChars - 1) + "\u{1F600}b", want: "a".repeat(maxLogLineChars - 1) + logCutMark },
  ])("cuts $name", ({ line, want }) => {
    expect(cutLogLine(line)).toBe(want);
  });
});

describe("log viewer", () => {
  let frames: FrameRequestCallback[] = [];
  let sight: ((visible: boolean) => void) | null = null;
  const runFrames = () =>
    act(() => {
      const due = frames;
      frames = [];
      for (const f of due) f(0);
    });

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    frames = [];
    vi.stubGlobal("requestAnimationFrame", (f: FrameRequestCallback) => frames.push(f));
    vi.stubGlobal("cancelAnimationFrame", () => {});
    vi.stubGlobal(
      "IntersectionObserver",
      class {
        constructor(cb: (entries: { isIntersecting: boolean }[]) => void) {
          sight = (visible) => cb([{ isIntersecting: visible }]);
        }
        observe() {}
        disconnect() {}
      },
    );
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(10 * logRowHeight);
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(800);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  const rows = () => [...document.querySelectorAll(".log-row")].map((r) => r.textContent);

  it("draws only the rows in sight, once per frame, ending at the newest line", async () => {
    const buffer = new LogBuffer(10000);
    buffer.reset(Array.from({ length: 5000 }, (_, i) => `line ${i}`));
    render(<LogViewer buffer={buffer} wrap={false} />);
    await runFrames();
    expect(rows().length).toBeLessThanOrEqual(10 + 2 * 8 + 1);
    expect(rows().at(-1)).toBe("line 4999");

    // new lines wait for the gap after the last drawing, then draw once
    for (let i = 0; i < 50; i++) buffer.append([`more ${i}`]);
    expect(frames).toHaveLength(0);
    act(() => vi.advanceTimersByTime(bufferRedrawGap));
    expect(frames).toHaveLength(1);
    await runFrames();
    expect(rows().at(-1)).toBe("more 49");
    expect(frames).toHaveLength(0);
  });

  it("draws nothing while hidden and catches up when shown again", async () => {
    const buffer = new LogBuffer(10000);
    render(<LogViewer buffer={buffer} wrap={false} />);
    await runFrames();
    act(() => sight!(false));
    buffer.append(["while hidden"]);
    expect(frames).toHaveLength(0);
    act(() => sight!(true));
    await runFrames();
    expect(rows()).toEqual(["while hidden"]);
  });

  it("shows outside text as text and finds it with Ctrl+F", async () => {
    const buffer = new LogBuffer(10000);
    buffer.reset([
      '<img src=x onerror="window.pwned=1"> needle',
      "plain",
      "\u009d52;c;ZWNobw==\u009c NEEDLE",
      "z".repeat(3 * maxDrawnLineChars),
    ]);
    render(<LogViewer buffer={buffer} wrap={false} />);
    await runFrames();
    expect(document.querySelector(".log-viewer img")).toBeNull();
    expect(rows()[0]).toBe('<img src=x onerror="window.pwned=1"> needle');
    expect(rows()[3]).toBe("z".repeat(maxDrawnLineChars) + " \u2026"); // a row draws the start of a long line, marked

    fireEvent.keyDown(screen.getByTestId("logs-viewer"), { key: "f", ctrlKey: true });
    fireEvent.change(screen.getByLabelText("logs-search"), { target: { value: "needle" } });
    expect(screen.getByTestId("logs-search-count")).toHaveTextContent("1 of 2");
    fireEvent.keyDown(screen.getByLabelText("logs-search"), { key: "Enter" });
    expect(screen.getByTestId("logs-search-count")).toHaveTextContent("2 of 2");
    expect(document.querySelector(".log-row.current")?.textContent).toContain("NEEDLE");
    expect(document.querySelectorAll(".log-row mark")).toHaveLength(2);
    fireEvent.keyDown(screen.getByLabelText("logs-search"), { key: "Escape" });
    expect(screen.queryByLabelText("logs-search")).toBeNull();
  });

  it("searches a followed log's new lines alone and keeps its matches as old lines drop", async () => {
    const buffer = new LogBuffer(1000);
    buffer.reset(Array.from({ length: 1000 }, (_, i) => (i % 10 === 0 ? `needle ${i}` : `line ${i}`)));
    render(<LogViewer buffer={buffer} wrap={false} />);
    await runFrames();
    fireEvent.keyDown(screen.getByTestId("logs-viewer"), { key: "f", ctrlKey: true });
    fireEvent.change(screen.getByLabelText("logs-search"), { target: { value: "NEEDLE" } });
    expect(screen.getByTestId("logs-search-count")).toHaveTextContent("1 of 100");

    // ten new lines drop the ten oldest, "needle 0" among them
    const read = vi.spyOn(buffer, "at");
    buffer.append(["new needle a", ...Array.from({ length: 8 }, (_, i) => `new ${i}`), "new needle b"]);
    act(() => vi.advanceTimersByTime(bufferRedrawGap));
    await runFrames();
    expect(screen.getByTestId("logs-search-count")).toHaveTextContent("1 of 101");
    expect(read.mock.calls.length).toBeLessThan(100); // the drawn rows and the new lines, not all 1,000
    read.mockRestore();

    fireEvent.keyDown(screen.getByLabelText("logs-search"), { key: "Enter" });
    expect(document.querySelector(".log-row.current")?.textContent).toBe("needle 20");
    fireEvent.keyDown(screen.getByLabelText("logs-search"), { key: "Enter", shiftKey: true });
    fireEvent.keyDown(screen.getByLabelText("logs-search"), { key: "Enter", shiftKey: true });
    expect(screen.getByTestId("logs-search-count")).toHaveTextContent("101 of 101");
    expect(document.querySelector(".log-row.current")?.textContent).toBe("new needle b");

    buffer.reset(["needle again"]);
    await runFrames();
    expect(screen.getByTestId("logs-search-count")).toHaveTextContent("1 of 1");
  });
});
