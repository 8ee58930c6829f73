// The Logs tab: pod and container pickers, tail, previous run and follow,
// the notices, and the viewer.

import { DropdownMenu } from "radix-ui";
import { Check, ChevronDown, RefreshCw, Search } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { LogViewer, type LogViewerHandle } from "./LogViewer";
import { allLines, allPods, canFollow, logChoice, logPlan, tailChoices, type LogViewChoices } from "./logPlan";
import type { ObjectSelection } from "./model";
import { LogBuffer } from "./logBuffer";
import { droppedNotice, failureText, useLogFollow, useLogSnapshot } from "./podLogs";
import { usePanelSource, useExplorerRequest } from "./requests";
import { copyToClipboard, IconButton, PanelError, Spinner, TextToggle } from "../../shared/ui";
import { WhoCanButton } from "./WhoCanButton";
import type { LogPod } from "../../ipc/explorerWire";

function podStatus(p: LogPod): string {
  const waiting = p.containers.find((c) => c.state === "waiting" && c.reason)?.reason;
  const status = waiting ?? p.phase;
  const parts = [status];
  if (!p.ready && status === "Running") parts.push("not ready");
  if (p.restarts > 0) parts.push(`${p.restarts} ${p.restarts === 1 ? "restart" : "restarts"}`);
  return parts.join(", ");
}

export function containerMenuText(chosen: string[], nonInit: string[]): string {
  if (nonInit.length > 1 && nonInit.every((n) => chosen.includes(n)) && chosen.length === nonInit.length) return "All containers";
  if (chosen.length > 2) return `${chosen.length} containers`;
  return chosen.join(", ");
}

export function PodLogsView({ selection, context, isPinned }: { selection: ObjectSelection; context: string | null; isPinned: boolean }) {
  const source = usePanelSource();
  const [choices, setChoices] = useState<LogViewChoices>({});
  const [tail, setTail] = useState(500);
  const [follow, setFollow] = useState(false);
  const [followEnded, setFollowEnded] = useState(false);
  const [tick, setTick] = useState(0);
  const [wrap, setWrap] = useState(false);
  const viewer = useRef<LogViewerHandle>(null);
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

  if (targets.error) {
    return (
      <PanelError
        message={targets.error}
        onRetry={refresh}
        actions={
          <WhoCanButton
            errorCode={targets.errorCode}
            kind={{ group: "", version: "v1", kind: "Pod", plural: "pods" }}
            namespaced
            verb={isWorkload ? "list" : "get"}
            namespace={selection.namespace}
            context={context}
            isPinned={isPinned}
          />
        }
      />
    );
  }
  if (!targets.data) return <Spinner />;
  if (!pods.length) {
    return (
      <div className="detail-empty">
        {targets.data.truncated
          ? "No pods found in the first 10,000 listed objects (limit reached)."
          : `No pods found for this ${selection.kind.kind}.`}
      </div>
    );
  }

  const nonInit = choice.target ? choice.target.containers.filter((c) => !c.init).map((c) => c.name) : uniqueNonInit(pods);
  const offered = choice.target ? choice.target.containers : uniqueNonInit(pods).map((name) => ({ name, init: false }));
  const allChosen = nonInit.length > 1 && nonInit.every((n) => choice.containers.includes(n));

  let placeholder: React.ReactNode = null;
  if (!showFollow) {
    if (snapshot.error) {
      const code = snapshot.error.code;
      placeholder =
        code === "containerNotStarted" || code === "noPreviousRun" ? (
          <div className="detail-empty">{failureText(snapshot.error)}</div>
        ) : (
          <PanelError
            message={snapshot.error.message}
            onRetry={refresh}
            actions={
              <WhoCanButton
                errorCode={code}
                kind={{ group: "", version: "v1", kind: "Pod", plural: "pods/log" }}
                namespaced
                verb="get"
                namespace={selection.namespace}
                context={context}
                isPinned={isPinned}
              />
            }
          />
        );
    } else if (snapshot.loading && !hasLines) placeholder = <Spinner />;
    else if (!hasLines) placeholder = <div className="detail-empty">No log lines.</div>;
  }

  return (
    <div className="logs-view">
      <div className="detail-toolbar wrap">
        {isWorkload && (
          <>
            <select aria-label="logs-pod" value={choice.pod} onChange={(e) => choosePod(e.target.value)}>
              <option value={allPods}>All pods</option>
              {pods.map((p) => (
                <option key={p.name} value={p.name}>
                  {p.name} ({podStatus(p)})
                </option>
              ))}
            </select>
            {targets.data.truncated && <span className="warn-note">Partial pod list (limit reached).</span>}
          </>
        )}
        {offered.length > 1 && (
          <>
            <span data-testid="logs-container-label">Container</span>
            <DropdownMenu.Root>
              <DropdownMenu.Trigger asChild>
                <button type="button" className="toolbar-picker" aria-label="logs-container">
                  <span className="toolbar-picker-text">{containerMenuText(choice.containers, nonInit)}</span>
                  <ChevronDown size={12} aria-hidden="true" />
                </button>
              </DropdownMenu.Trigger>
              <DropdownMenu.Portal>
                <DropdownMenu.Content className="menu check-menu" align="start">
                  {nonInit.length > 1 && (
                    <>
                      <DropdownMenu.CheckboxItem
                        className="menu-item"
                        checked={allChosen}
                        disabled={allChosen}
                        onCheckedChange={() => chooseContainers(offered.filter((c) => !c.init).map((c) => c.name))}
                      >
                        <CheckMark />
                        All containers
                      </DropdownMenu.CheckboxItem>
                      <DropdownMenu.Separator className="menu-separator" />
                    </>
                  )}
                  {offered.map((c) => {
                    const checked = choice.containers.includes(c.name);
                    const alone = checked && choice.containers.length === 1;
                    return (
                      <div key={c.name} className="check-menu-row">
                        <DropdownMenu.CheckboxItem
                          className="menu-item"
                          checked={checked}
                          disabled={alone}
                          onSelect={(e) => e.preventDefault()}
                          onCheckedChange={() => {
                            const next = offered
                              .map((o) => o.name)
                              .filter((n) => (n === c.name ? !checked : choice.containers.includes(n)));
                            if (next.length) chooseContainers(next);
                          }}
                        >
                          <CheckMark />
                          {c.name}
                          {c.init ? " (init)" : ""}
                        </DropdownMenu.CheckboxItem>
                        {/* one click shows this container alone and closes the menu */}
                        <DropdownMenu.Item
                          className="menu-item only-item"
                          aria-label={`logs-container-only-${c.name}`}
                          title={`Show only ${c.name}`}
                          disabled={alone}
                          onSelect={() => chooseContainers([c.name])}
                        >
                          Only
                        </DropdownMenu.Item>
                      </div>
                    );
                  })}
                </DropdownMenu.Content>
              </DropdownMenu.Portal>
            </DropdownMenu.Root>
          </>
        )}
        <select
          aria-label="logs-tail"
          title="How many of the newest lines to show (--tail)"
          value={tail}
          onChange={(e) => {
            setTail(Number(e.target.value));
            setFollowEnded(false);
          }}
        >
          {tailChoices.map((n) => (
            <option key={n} value={n}>
              {n === allLines ? "All lines" : `Last ${n} lines`}
            </option>
          ))}
        </select>
        <TextToggle
          label="logs-previous"
          title="Show the last terminated run (--previous)"
          pressed={choice.previous}
          disabled={!choice.canPrevious || follow}
          onToggle={() => {
            setChoices((c) => ({ ...c, previous: !choice.previous }));
            setFollowEnded(false);
          }}
        >
          Previous
        </TextToggle>
        <TextToggle
          label="logs-follow"
          title="Keep adding new lines (-f)"
          pressed={follow}
          disabled={!followable}
          onToggle={() => {
            if (!follow) setChoices((c) => ({ ...c, previous: false }));
            setFollow(!follow);
            setFollowEnded(false);
          }}
        >
          Follow
        </TextToggle>
        <IconButton label="logs-refresh" title="Refresh" disabled={follow} onClick={refresh}>
          <RefreshCw size={14} />
        </IconButton>
        <span className="toolbar-spacer" />
        <IconButton
          label="logs-find"
          title="Find in the shown lines (Ctrl+F)"
          disabled={placeholder !== null}
          onClick={() => viewer.current?.openSearch()}
        >
          <Search size={14} />
        </IconButton>
        <TextToggle
          label="logs-wrap"
          title={wrap ? "Disable word wrap" : "Enable word wrap"}
          pressed={wrap}
          onToggle={() => setWrap(!wrap)}
        >
          Wrap
        </TextToggle>
        <button
          type="button"
          className="outline-button small"
          aria-label="logs-copy"
          disabled={placeholder !== null || !hasLines}
          onClick={() => void copyToClipboard(buffer.lines().join("\n"), "logs")}
        >
          Copy shown lines
        </button>
      </div>
      {notices.map((n, i) => (
        <div key={i} className="warn-note small" data-testid="logs-notice">
          {n}
        </div>
      ))}
      {placeholder ?? <LogViewer ref={viewer} buffer={buffer} wrap={wrap} />}
    </div>
  );
}

/** The check box's mark: a fixed slot, so checked and unchecked names line up. */
function CheckMark() {
  return (
    <span className="check-slot" aria-hidden="true">
      <DropdownMenu.ItemIndicator>
        <Check size={12} />
      </DropdownMenu.ItemIndicator>
    </span>
  );
}

function uniqueNonInit(pods: readonly LogPod[]): string[] {
  const out: string[] = [];
  for (const p of pods) for (const c of p.containers) if (!c.init && !out.includes(c.name)) out.push(c.name);
  return out;
}
