import { describe, expect, it } from "vitest";
import { getAppState } from "../../store/appStore";

describe("context switch state machine", () => {
  const flags = () => {
    const s = getAppState();
    return [s.activeContextSwitchId, s.isDeferredProxySetupInFlight, s.forceNamespaceLoader];
  };
  it.each([
    { name: "begin from idle", steps: (s = getAppState()) => s.beginContextSwitch(5), want: [5, false, true] },
    {
      name: "end of the active switch",
      steps: (s = getAppState()) => (s.beginContextSwitch(5), getAppState().endContextSwitch(5)),
      want: [null, false, false],
    },
    {
      name: "end of a superseded switch changes nothing",
      steps: (s = getAppState()) => (s.beginContextSwitch(5), getAppState().beginContextSwitch(6), getAppState().endContextSwitch(5)),
      want: [6, false, true],
    },
    {
      name: "hand-off to a deferred proxy set-up",
      steps: (s = getAppState()) => (s.beginContextSwitch(5), getAppState().handOffContextSwitch(5)),
      want: [null, true, true],
    },
    {
      name: "defer does nothing while switching",
      steps: (s = getAppState()) => (
        s.beginContextSwitch(5),
        getAppState().setForceNamespaceLoader(false),
        getAppState().deferNamespaceLoaderToProxySetup()
      ),
      want: [5, false, false],
    },
    {
      name: "settle after a hand-off",
      steps: (s = getAppState()) => (
        s.beginContextSwitch(5),
        getAppState().handOffContextSwitch(5),
        getAppState().settleDeferredProxySetup()
      ),
      want: [null, false, false],
    },
    { name: "settle from idle changes nothing", steps: (s = getAppState()) => s.settleDeferredProxySetup(), want: [null, false, true] },
  ])("$name", ({ steps, want }) => {
    steps();
    expect(flags()).toEqual(want);
  });
});
