// Running a log plan: snapshots (at most 4 requests at once, merged) and
// followed streams over the bridge's channel. Both keep only the newest
// plan's output: a superseded run is cancelled and its late answers dropped.

import { useEffect, useRef, useState } from "react";
import { cancelPodLogStream, resourceExplorerFollowPodLogs, resourceExplorerPodLogs } from "../../ipc/commands";
import { newChannel, type IpcChannel } from "../../ipc/bridge";
import { toErrorInfo, type ErrorInfo } from "../../ipc/errors";
import { collectGarbageSoon } from "../../ipc/shell";
import type { KubeconfigSourceRef } from "../../ipc/wire";
import { LogBuffer, LogLineJoiner, textLimitNotice } from "./logBuffer";
import { cleanLogLine, mergeLogSources, type LogPlan } from "./logPlan";
import { cancelRequest, newRequestId, withSource } from "./requests";
import type { PodLogEvent, PodLogSnapshot } from "../../ipc/explorerWire";

export const snapshotConcurrency = 4;

export interface SnapshotState {
  lines: string[];
  notices: string[];
  loading: boolean;
  error: ErrorInfo | null;
}

export function failureText(info: ErrorInfo): string {
  if (info.code === "containerNotStarted") return "This container has not started yet.";
  if (info.code === "noPreviousRun") return "There is no previous run to show.";
  return info.message;
}

/** The outcome of a finished snapshot run. */
export function snapshotOutcome(
  plan: LogPlan,
  results: ({ ok: true; value: PodLogSnapshot } | { ok: false; error: ErrorInfo })[],
): SnapshotState {
  const ok = results.filter((r): r is { ok: true; value: PodLogSnapshot } => r.ok);
  const failed = results.map((r, i) => ({ r, i })).filter((x) => !x.r.ok);
  if (!ok.length && failed.length) {
    return { lines: [], notices: [...plan.notices], loading: false, error: (failed[0].r as { error: ErrorInfo }).error };
  }
  const lines = plan.merged
    ? mergeLogSources(results.flatMap((r, i) => (r.ok ? [{ label: plan.requests[i].label, lines: r.value.lines }] : [])))
    : ok.flatMap((r) => r.value.lines.map(cleanLogLine));
  const notices = [...plan.notices];
  if (plan.tailLines === 100000 && ok.some((r) => r.value.truncated)) notices.push("Showing the last 100000 lines.");
  for (const { r, i } of failed) notices.push(`${plan.requests[i].label}: ${failureText((r as { error: ErrorInfo }).error)}`);
  return { lines, notices, loading: false, error: null };
}

export function useLogSnapshot(
  plan: LogPlan,
  planKey: string,
  tick: number,
  enabled: boolean,
  context: string | null,
  source: KubeconfigSourceRef | null,
): SnapshotState {
  const [state, setState] = useState<SnapshotState>({ lines: [], notices: [], loading: false, error: null });
  const lastKey = useRef<string | null>(null);
  const latest = useRef({ plan, context, source });
  latest.current = { plan, context, source };

  useEffect(() => {
    if (!enabled) return;
    const { plan: p, context: ctx, source: src } = latest.current;
    const refresh = lastKey.current === planKey;
    lastKey.current = planKey;
    if (!p.requests.length) {
      setState({ lines: [], notices: [...p.notices], loading: false, error: null });
      return;
    }
    setState((prev) =>
      refresh ? { ...prev, loading: true, error: null } : { lines: [], notices: [...p.notices], loading: true, error: null },
    );
    let abandoned = false;
    const pending = new Set<string>();
    const results: ({ ok: true; value: PodLogSnapshot } | { ok: false; error: ErrorInfo })[] = new Array(p.requests.length);
    let next = 0;
    const worker = async () => {
      while (!abandoned && next < p.requests.length) {
        const i = next++;
        const requestId = newRequestId();
        pending.add(requestId);
        try {
          const value = await resourceExplorerPodLogs(withSource({ request: p.requests[i].request, context: ctx, requestId }, src));
          results[i] = { ok: true, value };
        } catch (err) {
          results[i] = { ok: false, error: toErrorInfo(err) };
        } finally {
          pending.delete(requestId);
        }
      }
    };
    void Promise.all(Array.from({ length: Math.min(snapshotConcurrency, p.requests.length) }, worker)).then(() => {
      if (!abandoned) setState(snapshotOutcome(p, results));
    });
    return () => {
      abandoned = true;
      for (const id of pending) cancelRequest(id);
    };
  }, [planKey, tick, enabled]);
  return state;
}

export interface FollowState {
  buffer: LogBuffer;
  notices: string[];
  /** Whether the buffer holds any line (what the toolbar needs to know between batches). */
  hasLines: boolean;
}

export const followedLinesKept = (tail: number) => Math.max(10000, tail);

/** A followed log that takes in this many lines in full batches (the tail it starts with, or a
 *  burst) leaves tens of megabytes of garbage behind. Once it has caught up, a slow log
 *  allocates too little for the engine to collect it, so the page asks once. */
export const largeBacklogLines = 10000;
/** The back end sends full batches while lines are waiting; a smaller one means it caught up. */
export const fullBatchLines = 200;
/** The ask holds the page for a moment: at most once a minute. */
export const backlogCollectGapMs = 60_000;

/** The least time between two showings of a moving count of dropped lines. */
export const dropCountGapMs = 1000;

/** The notice of a buffer that let go of its oldest lines. */
export function droppedNotice(buffer: LogBuffer): string[] {
  if (buffer.dropCause === "lines") return [`Older lines were dropped (keeping the last ${buffer.maxLines}).`];
  if (buffer.dropCause === "text") return [textLimitNotice(buffer.dropped)];
  return [];
}

export function useLogFollow(
  plan: LogPlan,
  planKey: string,
  enabled: boolean,
  context: string | null,
  source: KubeconfigSourceRef | null,
  onAllEnded: () => void,
): FollowState {
  const [state, setState] = useState<FollowState>(() => ({
    buffer: new LogBuffer(followedLinesKept(plan.tailLines)),
    notices: [],
    hasLines: false,
  }));
  const latest = useRef({ plan, context, source, onAllEnded });
  latest.current = { plan, context, source, onAllEnded };

  useEffect(() => {
    if (!enabled) return;
    const { plan: p, context: ctx, source: src } = latest.current;
    const buffer = new LogBuffer(followedLinesKept(p.tailLines));
    const ended: string[] = [];
    let stopped = false;
    let shown = { notices: "", kinds: "", hasLines: false };
    let backlog = 0;
    let askedAt = -Infinity;
    const took = (lines: number) => {
      if (lines >= fullBatchLines) {
        backlog += lines;
        return;
      }
      if (backlog < largeBacklogLines || Date.now() - askedAt < backlogCollectGapMs) return;
      backlog = 0;
      askedAt = Date.now();
      collectGarbageSoon();
    };
    // React state changes only when the notices or the emptiness do; the viewer draws the lines
    // itself. A count of dropped lines that moves alone is shown at most once a second.
    let recount: ReturnType<typeof setTimeout> | null = null;
    const publish = (now = false) => {
      const notices = [...p.notices, ...droppedNotice(buffer), ...ended];
      const next = {
        notices: JSON.stringify(notices),
        kinds: JSON.stringify([buffer.dropCause, ended.length]),
        hasLines: buffer.length > 0,
      };
      if (next.notices === shown.notices && next.hasLines === shown.hasLines) return;
      if (!now && next.kinds === shown.kinds && next.hasLines === shown.hasLines) {
        recount ??= setTimeout(() => {
          recount = null;
          if (!stopped) publish(true);
        }, dropCountGapMs);
        return;
      }
      if (recount) clearTimeout(recount);
      recount = null;
      shown = next;
      setState({ buffer, notices, hasLines: next.hasLines });
    };
    publish();
    // The bridge keeps every channel it made; a stream that is over lets go of its handler, and
    // with it of the buffer, so closing the view gives its memory back.
    const streams = p.requests.map((r) => ({
      id: newRequestId(),
      source: r,
      prefix: p.merged ? `${r.label} | ` : "",
      done: false,
      channel: null as IpcChannel<PodLogEvent> | null,
      joiner: new LogLineJoiner(buffer.maxBytes),
    }));
    // Lines are cleaned once whole, so a time stamp or an escape sequence cut between two
    // pieces of a long line goes as it would in one piece.
    const add = (s: (typeof streams)[number], lines: string[]) => {
      if (lines.length) buffer.append(lines.map((l) => s.prefix + cleanLogLine(l)));
    };
    const release = (s: (typeof streams)[number]) => {
      if (s.channel) s.channel.onmessage = null;
      s.channel = null;
    };
    const end = (s: (typeof streams)[number], reason: string) => {
      if (s.done || stopped) return;
      s.done = true;
      release(s);
      add(s, s.joiner.finish());
      ended.push(p.merged ? `Stream ended for ${s.source.label}: ${reason}` : `Stream ended: ${reason}`);
      publish();
      if (streams.every((x) => x.done)) latest.current.onAllEnded();
    };
    for (const s of streams) {
      s.channel = newChannel<PodLogEvent>((ev) => {
        if (s.done || stopped) return;
        if (ev.type === "lines") {
          add(s, s.joiner.push(ev.lines, ev.partial === true));
          publish();
          took(ev.lines.length);
        } else if (ev.type === "ended") {
          end(s, ev.reason || "stream closed");
          took(0);
        }
      });
      resourceExplorerFollowPodLogs(withSource({ request: s.source.request, context: ctx, streamId: s.id, onEvent: s.channel }, src)).catch(
        (err: unknown) => end(s, toErrorInfo(err).message),
      );
    }
    return () => {
      stopped = true;
      if (recount) clearTimeout(recount);
      for (const s of streams) {
        release(s);
        if (s.done) continue;
        s.done = true;
        cancelPodLogStream({ streamId: s.id }).catch(() => {});
      }
    };
  }, [planKey, enabled]);
  return state;
}
