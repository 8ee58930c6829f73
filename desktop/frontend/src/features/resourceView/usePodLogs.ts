// The Logs tab's state: the user's choices, the pods and containers they pick from, the plan of
// requests they make, and the snapshot or the followed streams that plan gives.

import { useEffect, useMemo, useState } from "react";
import { LogBuffer } from "./logBuffer";
import { canFollow, logChoice, logPlan, type LogViewChoices } from "./logPlan";
import type { ObjectSelection } from "./model";
import { droppedNotice, useLogFollow, useLogSnapshot } from "./podLogs";
import { useExplorerRequest, usePanelSource } from "./requests";

export function usePodLogs(selection: ObjectSelection, context: string | null) {
  const source = usePanelSource();
  const [choices, setChoices] = useState<LogViewChoices>({});
  const [tail, setTail] = useState(500);
  const [follow, setFollow] = useState(false);
  const [followEnded, setFollowEnded] = useState(false);
  const [tick, setTick] = useState(0);
  const isWorkload = !(selection.kind.group === "" && selection.kind.kind === "Pod");

  const targetArgs = useMemo(
    () => ({ request: { kind: selection.kind, namespace: selection.namespace, name: selection.name }, context }),
    [selection, context],
  );
  const targets = useExplorerRequest("resource_explorer_log_targets", targetArgs, tick);
  const pods = useMemo(() => targets.data?.pods ?? [], [targets.data]);
  const choice = useMemo(() => logChoice(pods, isWorkload, choices), [pods, isWorkload, choices]);
  const followable = canFollow(pods, choice);
  const plan = useMemo(() => logPlan(pods, choice, tail), [pods, choice, tail]);
  const planKey = JSON.stringify({ plan, context }) + JSON.stringify(source);

  useEffect(() => {
    if (!pods.length) return;
    if (choices.pod === undefined || choices.containers === undefined || choices.previous === undefined) {
      setChoices({ pod: choice.pod, containers: choice.containers, previous: choice.previous });
    }
  }, [pods, choices, choice]);

  useEffect(() => {
    if (follow && pods.length && !followable) setFollow(false);
  }, [follow, followable, pods.length]);

  const snapshotMode = !follow && !followEnded;
  const snapshot = useLogSnapshot(plan, planKey, tick, snapshotMode && pods.length > 0, context, source);
  const followed = useLogFollow(plan, planKey, follow, context, source, () => {
    setFollow(false);
    setFollowEnded(true);
  });
  const showFollow = follow || followEnded;
  // A snapshot fills a buffer of its own, bounded in text like the followed one.
  const snapshotBuffer = useMemo(() => {
    const b = new LogBuffer(Number.POSITIVE_INFINITY);
    b.reset(snapshot.lines);
    return b;
  }, [snapshot.lines]);
  const buffer = showFollow ? followed.buffer : snapshotBuffer;
  const hasLines = showFollow ? followed.hasLines : snapshotBuffer.length > 0;
  const notices = showFollow ? followed.notices : [...snapshot.notices, ...droppedNotice(snapshotBuffer)];

  const choosePod = (pod: string) => {
    setChoices({ pod, containers: undefined, previous: follow ? false : undefined });
    setFollowEnded(false);
  };
  const chooseContainers = (containers: string[]) => {
    setChoices((c) => ({ ...c, containers, previous: follow ? false : undefined }));
    setFollowEnded(false);
  };
  const refresh = () => {
    setFollowEnded(false);
    setTick((t) => t + 1);
  };
  const choosePrevious = () => {
    setChoices((c) => ({ ...c, previous: !choice.previous }));
    setFollowEnded(false);
  };
  const chooseTail = (n: number) => {
    setTail(n);
    setFollowEnded(false);
  };
  const toggleFollow = () => {
    if (!follow) setChoices((c) => ({ ...c, previous: false }));
    setFollow(!follow);
    setFollowEnded(false);
  };

  return {
    isWorkload,
    targets,
    pods,
    choice,
    followable,
    tail,
    follow,
    showFollow,
    snapshot,
    buffer,
    hasLines,
    notices,
    choosePod,
    chooseContainers,
    choosePrevious,
    chooseTail,
    toggleFollow,
    refresh,
  };
}

export type PodLogsState = ReturnType<typeof usePodLogs>;
