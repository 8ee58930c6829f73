import { afterEach, describe, expect, it, vi } from "vitest";
import type { KeyboardEvent } from "react";
import { onPanelKey } from "./panelKeys";

interface Case {
  name: string;
  key: string;
  mod?: "ctrlKey" | "metaKey";
  /** Where the key is pressed: a text field of the panel, or its table body. */
  from: "text" | "body";
  narrow?: boolean;
  inventory?: boolean;
  want: "search" | "picker" | "filter" | "blur" | "close" | "nothing";
}

const cases: Case[] = [
  { name: "Ctrl+K goes to the navigation's search", key: "k", mod: "ctrlKey", from: "body", inventory: true, want: "search" },
  { name: "Meta+K does the same, even from a text field", key: "K", mod: "metaKey", from: "text", want: "search" },
  { name: "Ctrl+K opens the picker when narrow", key: "k", mod: "ctrlKey", from: "body", narrow: true, want: "picker" },
  { name: "/ goes to the table's filter", key: "/", from: "body", inventory: true, want: "filter" },
  { name: "/ is typed in a text field", key: "/", from: "text", inventory: true, want: "nothing" },
  { name: "/ does nothing on an analysis view", key: "/", from: "body", inventory: false, want: "nothing" },
  { name: "Escape leaves a text field, the detail stays", key: "Escape", from: "text", inventory: true, want: "blur" },
  { name: "Escape closes the detail of an inventory entry", key: "Escape", from: "body", inventory: true, want: "close" },
  { name: "Escape on an analysis view closes nothing", key: "Escape", from: "body", inventory: false, want: "nothing" },
];

describe("RBAC panel keys", () => {
  afterEach(() => document.body.replaceChildren());

  it.each(cases)("$name", ({ key, mod, from, narrow = false, inventory = false, want }) => {
    const search = document.createElement("input");
    const filter = document.createElement("input");
    const field = document.createElement("input");
    const body = document.createElement("div");
    body.tabIndex = 0;
    document.body.append(search, filter, field, body);
    const target = from === "text" ? field : body;
    target.focus();
    const openPicker = vi.fn();
    const closeDetail = vi.fn();
    const preventDefault = vi.fn();
    const event = {
      key,
      ctrlKey: mod === "ctrlKey",
      metaKey: mod === "metaKey",
      target,
      preventDefault,
    } as unknown as KeyboardEvent<HTMLDivElement>;

    onPanelKey(event, { narrow, inventory, openPicker, searchRef: { current: search }, filterRef: { current: filter }, closeDetail });

    const focused = document.activeElement;
    expect(focused === search).toBe(want === "search");
    expect(focused === filter).toBe(want === "filter");
    expect(openPicker).toHaveBeenCalledTimes(want === "picker" ? 1 : 0);
    expect(closeDetail).toHaveBeenCalledTimes(want === "close" ? 1 : 0);
    if (want === "blur") expect(focused).not.toBe(field);
    if (want === "nothing" || want === "close") expect(focused).toBe(target);
    expect(preventDefault).toHaveBeenCalledTimes(want === "search" || want === "picker" || want === "filter" ? 1 : 0);
  });
});
