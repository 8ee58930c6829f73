// Which pod and containers the logs view shows by default, the requests that
// show them, and how their lines are cleaned and merged.

import type { LogContainer, LogPod, PodLogRequest } from "../../ipc/explorerWire";

export const allPods = "__all__";
export const maxLogRequests = 10;
export const tailChoices = [100, 500, 1000, 5000, 100000] as const;
export const allLines = 100000;

export interface LogViewChoices {
  pod?: string;
  containers?: string[];
  previous?: boolean;
}

export interface LogChoice {
  pod: string;
  containers: string[];
  previous: boolean;
  canPrevious: boolean;
  target: LogPod | null;
}

export const notStarted = (c: LogContainer) => (c.state === "waiting" || c.state === "unknown") && c.restartCount === 0;
export const crashLooping = (c: LogContainer) => c.state === "waiting" && c.restartCount > 0;

function defaultPod(pods: readonly LogPod[]): string {
  if (pods.length === 1) return pods[0].name;
  return pods.find((p) => !p.ready || p.restarts > 0)?.name ?? allPods;
}

export function logChoice(pods: readonly LogPod[], isWorkload: boolean, choices: LogViewChoices): LogChoice {
  if (!pods.length) return { pod: "", containers: [], previous: false, canPrevious: false, target: null };
  let pod = (choices.pod === allPods && isWorkload) || pods.some((p) => p.name === choices.pod) ? choices.pod! : defaultPod(pods);
  if (pod === allPods && !isWorkload) pod = pods[0].name;
  if (pod === allPods) {
    const candidates: string[] = [];
    for (const p of pods) for (const c of p.containers) if (!c.init && !candidates.includes(c.name)) candidates.push(c.name);
    const picked = candidates.filter((n) => choices.containers?.includes(n));
    const containers = picked.length ? picked : candidates;
    const canPrevious = pods.some((p) => p.containers.some((c) => !c.init && containers.includes(c.name) && c.hasPrevious));
    return { pod, containers, previous: canPrevious && choices.previous === true, canPrevious, target: null };
  }
  const target = pods.find((p) => p.name === pod)!;
  let containers = target.containers.filter((c) => choices.containers?.includes(c.name)).map((c) => c.name);
  if (!containers.length) {
    const c =
      target.containers.find((x) => x.name === target.defaultContainer) ??
      target.containers.find(crashLooping) ??
      target.containers.find((x) => !x.init) ??
      target.containers[0];
    containers = c ? [c.name] : [];
  }
  const chosen = target.containers.filter((c) => containers.includes(c.name));
  const canPrevious = chosen.some((c) => c.hasPrevious);
  let previous = false;
  if (canPrevious) {
    if (chosen.length === 1) previous = choices.previous ?? crashLooping(chosen[0]);
    else previous = choices.previous === true;
  }
  return { pod, containers, previous, canPrevious, target };
}

/** Whether following is possible: some chosen container has started. */
export function canFollow(pods: readonly LogPod[], choice: LogChoice): boolean {
  const inPlay = choice.target ? [choice.target] : pods;
  return inPlay.some((p) => p.containers.some((c) => choice.containers.includes(c.name) && !notStarted(c)));
}

export interface LogSource {
  request: PodLogRequest;
  label: string;
}

export interface LogPlan {
  merged: boolean;
  withPod: boolean;
  tailLines: number;
  requests: LogSource[];
  notices: string[];
}

const containersText = (n: number) => `${n} ${n === 1 ? "container" : "containers"}`;

export function logPlan(pods: readonly LogPod[], choice: LogChoice, tail: number): LogPlan {
  const all = choice.pod === allPods;
  const inPlay = all ? pods : choice.target ? [choice.target] : [];
  const plan: LogPlan = { merged: false, withPod: all, tailLines: tail, requests: [], notices: [] };
  if (!inPlay.length) return plan;
  const req = (p: LogPod, container: string | null): PodLogRequest => ({
    namespace: p.namespace,
    pod: p.name,
    container,
    previous: choice.previous,
    tailLines: tail,
  });
  if (!all && choice.containers.length <= 1) {
    const c = choice.containers[0] ?? null;
    plan.requests.push({ request: req(inPlay[0], c), label: c ?? inPlay[0].name });
    return plan;
  }
  plan.merged = true;
  let noPrevious = 0;
  let unstarted = 0;
  const sources: LogSource[] = [];
  for (const p of inPlay) {
    for (const c of p.containers) {
      if (all && c.init) continue;
      if (choice.containers.length && !choice.containers.includes(c.name)) continue;
      if (notStarted(c)) unstarted++;
      else if (choice.previous && !c.hasPrevious) noPrevious++;
      else sources.push({ request: req(p, c.name), label: all ? `${p.name}/${c.name}` : c.name });
    }
  }
  if (sources.length > maxLogRequests) {
    plan.notices.push(
      `Showing ${maxLogRequests} of ${containersText(sources.length)}. Pick a ${all ? "pod" : "container"} to see the others.`,
    );
  }
  if (noPrevious) plan.notices.push(`Skipped ${containersText(noPrevious)} with no previous run.`);
  if (unstarted) plan.notices.push(`Skipped ${containersText(unstarted)} ${unstarted === 1 ? "that has" : "that have"} not started yet.`);
  plan.requests = sources.slice(0, maxLogRequests);
  return plan;
}

const stamp = /^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d+)?(?:Z|[+-]\d{2}:\d{2})) /;
// eslint-disable-next-line no-control-regex
const ansi = /\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)/g;

export function splitLogTimestamp(line: string): { timestamp: string | null; text: string } {
  const m = stamp.exec(line);
  if (!m || Number.isNaN(Date.parse(m[1]))) return { timestamp: null, text: line };
  return { timestamp: m[1], text: line.slice(m[0].length) };
}

export function stripAnsi(text: string): string {
  return text.replace(ansi, "");
}

/** The shown text of a log line: after its timestamp, without escape sequences. */
export function cleanLogLine(line: string): string {
  return stripAnsi(splitLogTimestamp(line).text);
}

/** Lines of several sources in time order; unstamped lines last, in arrival order. */
export function mergeLogSources(sources: readonly { label: string; lines: readonly string[] }[]): string[] {
  const entries: { text: string; time: number; sub: number; pos: number }[] = [];
  for (const s of sources) {
    for (const line of s.lines) {
      const { timestamp, text } = splitLogTimestamp(line);
      let time = Number.POSITIVE_INFINITY;
      let sub = 0;
      if (timestamp) {
        time = Date.parse(timestamp);
        const frac = /\.(\d+)/.exec(timestamp)?.[1] ?? "";
        sub = Number(frac.slice(3, 9).padEnd(6, "0"));
      }
      entries.push({ text: `${s.label} | ${stripAnsi(text)}`, time, sub, pos: entries.length });
    }
  }
  entries.sort((a, b) => (a.time === b.time ? 0 : a.time < b.time ? -1 : 1) || a.sub - b.sub || a.pos - b.pos);
  return entries.map((e) => e.text);
}
