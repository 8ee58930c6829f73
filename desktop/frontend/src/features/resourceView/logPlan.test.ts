import { describe, expect, it } from "vitest";
import { cleanLogLine, logChoice, logPlan, mergeLogSources, splitLogTimestamp, type LogViewChoices } from "./logPlan";
import type { LogContainer, LogPod } from "../../ipc/explorerWire";

const running = (name: string, extra: Partial<LogContainer> = {}): LogContainer => ({
  name,
  init: false,
  state: "running",
  reason: null,
  restartCount: 0,
  hasPrevious: false,
  ...extra,
});
const looping = (name: string) => running(name, { state: "waiting", reason: "CrashLoopBackOff", restartCount: 4, hasPrevious: true });
const pod = (name: string, containers: LogContainer[], extra: Partial<LogPod> = {}): LogPod => ({
  name,
  namespace: "default",
  phase: "Running",
  ready: true,
  restarts: 0,
  containers,
  defaultContainer: null,
  ...extra,
});

describe("logs: default pod and container", () => {
  const ready3 = [
    pod("a", [running("app"), running("sidecar")]),
    pod("b", [running("app")]),
    pod("c", [running("app", { init: true }), running("log")]),
  ];
  it.each<{ what: string; pods: LogPod[]; workload: boolean; choices?: LogViewChoices; want: object }>([
    {
      what: "all ready pods of a workload: all pods, every non-init container",
      pods: ready3,
      workload: true,
      want: { pod: "__all__", containers: ["app", "sidecar", "log"], previous: false, canPrevious: false },
    },
    {
      what: "a crash-looping pod is picked, with Previous on for its single looping container",
      pods: [pod("a", [running("app")]), pod("b", [looping("app")], { ready: false, restarts: 4 })],
      workload: true,
      want: { pod: "b", containers: ["app"], previous: true, canPrevious: true },
    },
    {
      what: "the pod's default container wins",
      pods: [pod("p", [running("app"), running("sidecar")], { defaultContainer: "sidecar" })],
      workload: false,
      want: { pod: "p", containers: ["sidecar"], previous: false },
    },
    {
      what: "else the first crash-looping one, else the first non-init one",
      pods: [pod("p", [running("init", { init: true }), running("app"), looping("side")])],
      workload: false,
      want: { pod: "p", containers: ["side"], previous: true },
    },
    {
      what: "a pod selection never shows all pods",
      pods: ready3,
      workload: false,
      choices: { pod: "__all__" },
      want: { pod: "a", containers: ["app"] },
    },
    {
      what: "the user's previous choice holds for one container",
      pods: [pod("p", [looping("app")])],
      workload: false,
      choices: { previous: false },
      want: { previous: false, canPrevious: true },
    },
    {
      what: "several chosen containers need Previous chosen",
      pods: [pod("p", [looping("app"), looping("side")])],
      workload: false,
      choices: { containers: ["side", "app"] },
      want: { containers: ["app", "side"], previous: false, canPrevious: true },
    },
    {
      what: "no pods",
      pods: [],
      workload: true,
      want: { pod: "", containers: [], previous: false, canPrevious: false },
    },
  ])("$what", ({ pods, workload, choices, want }) => {
    expect(logChoice(pods, workload, choices ?? {})).toMatchObject(want);
  });
});

describe("logs: request plan", () => {
  const daemon = Array.from({ length: 12 }, (_, i) => pod(`node-${i + 1}`, [running("agent")]));
  it("caps all pods at 10 requests labelled pod/container, with its notice", () => {
    const plan = logPlan(daemon, logChoice(daemon, true, { pod: "__all__" }), 500);
    expect(plan.merged).toBe(true);
    expect(plan.requests).toHaveLength(10);
    expect(plan.requests[0]).toEqual({
      label: "node-1/agent",
      request: { namespace: "default", pod: "node-1", container: "agent", previous: false, tailLines: 500 },
    });
    expect(plan.notices).toEqual(["Showing 10 of 12 containers. Pick a pod to see the others."]);
  });

  it("one pod with one container is a single unmerged request", () => {
    const pods = [pod("p", [running("app")])];
    const plan = logPlan(pods, logChoice(pods, false, {}), 100);
    expect([plan.merged, plan.requests.map((r) => r.request.container), plan.notices]).toEqual([false, ["app"], []]);
  });

  it("skips containers without a previous run and those not started, and says so", () => {
    const p = pod("p", [running("a"), running("b"), looping("c"), running("d", { state: "waiting", reason: "ContainerCreating" })]);
    const choice = logChoice([p], false, { containers: ["a", "b", "c", "d"], previous: true });
    const plan = logPlan([p], choice, 500);
    expect(plan.requests.map((r) => r.label)).toEqual(["c"]);
    expect(plan.notices).toEqual(["Skipped 2 containers with no previous run.", "Skipped 1 container that has not started yet."]);
    const none = logPlan([p], { ...choice, containers: ["a", "b"] }, 500);
    expect([none.requests, none.notices]).toEqual([[], ["Skipped 2 containers with no previous run."]]);
  });
});

describe("logs: line clean-up and merge order", () => {
  it("removes the timestamp and escape sequences", () => {
    expect(cleanLogLine("2024-05-01T10:00:00.123456789Z \x1b[31mred\x1b[0m \x1b]0;title\x07done")).toBe("red done");
    expect(splitLogTimestamp("2024-13-45T10:00:00Z bad date")).toEqual({ timestamp: null, text: "2024-13-45T10:00:00Z bad date" });
    expect(cleanLogLine("no stamp")).toBe("no stamp");
  });

  it("orders by time, then the sub-millisecond part, then arrival; unstamped lines last", () => {
    const merged = mergeLogSources([
      { label: "app", lines: ["2024-05-01T10:00:00.000000200Z a2", "late without stamp", "2024-05-01T10:00:01Z a3"] },
      {
        label: "sidecar",
        lines: [
          "2024-05-01T10:00:00.000000100Z s1",
          "2024-05-01T11:00:00+01:00 s-same-instant",
          "2024-05-01T09:59:59Z s0",
          "other unstamped",
        ],
      },
    ]);
    expect(merged).toEqual([
      "sidecar | s0",
      "sidecar | s-same-instant",
      "sidecar | s1",
      "app | a2",
      "app | a3",
      "app | late without stamp",
      "sidecar | other unstamped",
    ]);
  });
});
