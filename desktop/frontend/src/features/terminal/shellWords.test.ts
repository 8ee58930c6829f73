import { describe, expect, it } from "vitest";
import { quoteWord, shellKindOf, wordBeforeCursor, type ShellKind } from "./shellWords";
import type { ShellProfile } from "../../ipc/settingsWire";

describe("an option as the shell must read it", () => {
  // Each row: the option, then what is typed for bash and zsh, for fish and for PowerShell.
  it.each([
    { option: "web-7d4f9", posix: "web-7d4f9", fish: "web-7d4f9", powershell: "web-7d4f9" },
    { option: "admin@kind-kind", posix: "admin@kind-kind", fish: "admin@kind-kind", powershell: "admin@kind-kind" },
    { option: "--output=json", posix: "--output=json", fish: "--output=json", powershell: "--output=json" },
    {
      option: "arn:aws:eks:eu-west-1:1234:cluster/prod",
      posix: "arn:aws:eks:eu-west-1:1234:cluster/prod",
      fish: "arn:aws:eks:eu-west-1:1234:cluster/prod",
      powershell: "arn:aws:eks:eu-west-1:1234:cluster/prod",
    },
    { option: "app=café", posix: "app=café", fish: "app=café", powershell: "app=café" },
    { option: "dev$(touch x)", posix: "'dev$(touch x)'", fish: "'dev$(touch x)'", powershell: "'dev$(touch x)'" },
    { option: "qa`touch y`", posix: "'qa`touch y`'", fish: "'qa`touch y`'", powershell: "'qa`touch y`'" },
    { option: "st;touch z", posix: "'st;touch z'", fish: "'st;touch z'", powershell: "'st;touch z'" },
    { option: "my ctx", posix: "'my ctx'", fish: "'my ctx'", powershell: "'my ctx'" },
    { option: `it's "q"`, posix: `'it'\\''s "q"'`, fish: `'it\\'s "q"'`, powershell: `'it''s "q"'` },
    { option: "a\\b", posix: "'a\\b'", fish: "'a\\\\b'", powershell: "'a\\b'" },
    { option: "ps‘x’", posix: "'ps‘x’'", fish: "'ps‘x’'", powershell: "'ps‘‘x’’'" },
    { option: "!!", posix: "'!!'", fish: "'!!'", powershell: "'!!'" },
    { option: "~root", posix: "'~root'", fish: "'~root'", powershell: "'~root'" },
    { option: "*", posix: "'*'", fish: "'*'", powershell: "'*'" },
    { option: "=ls", posix: "'=ls'", fish: "'=ls'", powershell: "'=ls'" },
    { option: "@args", posix: "'@args'", fish: "'@args'", powershell: "'@args'" },
    { option: "a,b", posix: "a,b", fish: "a,b", powershell: "'a,b'" },
    { option: "--%", posix: "--%", fish: "--%", powershell: "'--%'" },
    { option: "{a,b}", posix: "'{a,b}'", fish: "'{a,b}'", powershell: "'{a,b}'" },
    { option: "#c", posix: "'#c'", fish: "'#c'", powershell: "'#c'" },
    { option: "", posix: "''", fish: "''", powershell: "''" },
  ])("$option", ({ option, posix, fish, powershell }) => {
    const want: Record<ShellKind, string> = { posix, fish, powershell };
    for (const kind of ["posix", "fish", "powershell"] as const) expect(quoteWord(option, kind), kind).toBe(want[kind]);
  });
});

describe("the word being completed, as the shell reads it", () => {
  it.each([
    { text: "kubectl get po", kind: "posix", want: { start: 12, raw: "po", value: "po" } },
    { text: "kubectl get ", kind: "posix", want: { start: 12, raw: "", value: "" } },
    { text: "kubectl config use-context 'my c", kind: "posix", want: { start: 27, raw: "'my c", value: "my c" } },
    { text: 'kubectl config use-context "de', kind: "posix", want: { start: 27, raw: '"de', value: "de" } },
    { text: 'kubectl config use-context "a\\$\\"b', kind: "posix", want: { start: 27, raw: '"a\\$\\"b', value: 'a$"b' } },
    { text: "kubectl config use-context my\\ c", kind: "posix", want: { start: 27, raw: "my\\ c", value: "my c" } },
    { text: "kubectl config use-context 'it'\\''s", kind: "posix", want: { start: 27, raw: "'it'\\''s", value: "it's" } },
    { text: "kubectl config use-context 'it\\'s", kind: "fish", want: { start: 27, raw: "'it\\'s", value: "it's" } },
    { text: "kubectl config use-context 'it''s", kind: "powershell", want: { start: 27, raw: "'it''s", value: "it's" } },
    { text: "kubectl config use-context my` c", kind: "powershell", want: { start: 27, raw: "my` c", value: "my c" } },
    { text: "kubectl  get\tpo", kind: "posix", want: { start: 13, raw: "po", value: "po" } },
  ] as const)("$kind: $text", ({ text, kind, want }) => {
    expect(wordBeforeCursor(text, kind)).toEqual(want);
  });
});

it("terminals without a profile, bash, zsh and WSL take POSIX quoting; fish and PowerShell their own", () => {
  const profile = (shellType: ShellProfile["shellType"]) => ({ shellType }) as ShellProfile;
  expect([null, profile("bash"), profile("zsh"), profile("wsl"), profile("fish"), profile("powershell")].map(shellKindOf)).toEqual([
    "posix",
    "posix",
    "posix",
    "posix",
    "fish",
    "powershell",
  ]);
});
