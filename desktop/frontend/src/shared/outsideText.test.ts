import { describe, expect, it } from "vitest";
import { maxErrorTextLength, visibleErrorText, visibleText } from "./outsideText";

describe("visibleText", () => {
  it.each([
    ["ESC and BEL of an OSC 52", "a\u001b]52;c;eA==\u0007b", "a\\x1b]52;c;eA==\\x07b"],
    ["C1 CSI and NEL", "a\u009b31mb\u0085", "a\\x9b31mb\\x85"],
    ["right-to-left override", "evil\u202Ecod.exe", "evil\\u202ecod.exe"],
    ["isolates and marks", "\u2066a\u2069\u200f", "\\u2066a\\u2069\\u200f"],
    ["line breaks", "a\r\nb\u2028c", "a\\r\\nb\\u2028c"],
    ["plain text and other scripts", "/home/ü/.kube/config שלום", "/home/ü/.kube/config שלום"],
  ])("%s", (_name, text, shown) => {
    expect(visibleText(text)).toBe(shown);
    // written out once is written out for good
    expect(visibleText(shown)).toBe(shown);
  });
});

describe("visibleErrorText", () => {
  it("cuts a long text with a mark and leaves a short one whole", () => {
    const huge = 'duplicate key "' + "k".repeat(2_000_000) + '"';
    const shown = visibleErrorText(huge);
    expect(shown.length).toBe(maxErrorTextLength + 1);
    expect(shown.endsWith("k…")).toBe(true);
    expect(visibleErrorText("bad at line 2")).toBe("bad at line 2");
  });

  it("never cuts a character in two", () => {
    const shown = visibleErrorText("a" + "😀".repeat(10), 4);
    expect(shown).toBe("a😀…");
  });
});
