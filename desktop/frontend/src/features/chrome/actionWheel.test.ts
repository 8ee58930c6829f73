import { describe, expect, it } from "vitest";
import type { ShellProfile } from "../../ipc/settingsWire";
import { fillWheelSlots, normalizePins, wheelCenter } from "./actionWheel";

const profile = (id: string): ShellProfile => ({ id, shellType: "bash", name: id, executable: "bash", version: "", path: `/bin/${id}` });
const profiles = ["s1", "s2", "s3", "s4", "s5"].map(profile);
const on = { enableRbacViewer: true, enableResourceExplorer: true };

describe("wheel pins", () => {
  it.each([
    {
      name: "no pins: the defaults",
      stored: [],
      want: ["recent", "recent", "recent", "resourceExplorer", "rbac", "guide", "whatsnew", "empty"],
    },
    {
      name: "all auto: the defaults",
      stored: Array(8).fill("auto"),
      want: ["recent", "recent", "recent", "resourceExplorer", "rbac", "guide", "whatsnew", "empty"],
    },
    {
      name: "three keys: defaults for slots 4 to 8, auto read as recent",
      stored: ["guide", "auto", "empty"],
      want: ["guide", "recent", "empty", "resourceExplorer", "rbac", "guide", "whatsnew", "empty"],
    },
  ])("$name", ({ stored, want }) => {
    expect(normalizePins(stored)).toEqual(want);
  });

  it.each([
    {
      name: "no recent shells",
      recent: [],
      features: on,
      want: ["empty", "empty", "empty", "resourceExplorer", "rbac", "guide", "whatsnew", "empty"],
    },
    {
      name: "recent shells fill the recent slots newest first; removed profiles and repeats are skipped",
      recent: ["s2", "gone", "s1", "s2"],
      features: on,
      want: ["shell:s2", "shell:s1", "empty", "resourceExplorer", "rbac", "guide", "whatsnew", "empty"],
    },
    {
      name: "RBAC off: slot 5 takes the fourth recent shell",
      recent: ["s1", "s2", "s3", "s4"],
      features: { ...on, enableRbacViewer: false },
      want: ["shell:s1", "shell:s2", "shell:s3", "resourceExplorer", "shell:s4", "guide", "whatsnew", "empty"],
    },
    {
      name: "RBAC off with three recent shells: slot 5 stays empty",
      recent: ["s1", "s2", "s3"],
      features: { ...on, enableRbacViewer: false },
      want: ["shell:s1", "shell:s2", "shell:s3", "resourceExplorer", "empty", "guide", "whatsnew", "empty"],
    },
  ])("$name", ({ recent, features, want }) => {
    expect(fillWheelSlots([], profiles, recent, features)).toEqual(want);
  });
});

describe("wheel placement", () => {
  it.each([
    { name: "near the left edge", point: { x: 50, y: 400 }, w: 1280, h: 800, want: { x: 140, y: 400 } },
    { name: "near the bottom right", point: { x: 1270, y: 790 }, w: 1280, h: 800, want: { x: 1140, y: 660 } },
    { name: "a window 250 px high centres vertically", point: { x: 600, y: 20 }, w: 1280, h: 250, want: { x: 600, y: 125 } },
    { name: "a window of exactly 280 px centres too", point: { x: 10, y: 10 }, w: 280, h: 800, want: { x: 140, y: 140 } },
  ])("$name", ({ point, w, h, want }) => {
    expect(wheelCenter(point, w, h)).toEqual(want);
  });
});
