// The Logs tab's toolbar: the pod, container and tail pickers, Previous, Follow and Refresh, and on
// the right the viewer's find, wrap and copy.

import { RefreshCw, Search } from "lucide-react";
import type { LogPod } from "../../ipc/explorerWire";
import { copyToClipboard, IconButton, TextToggle } from "../../shared/ui";
import { LogContainerPicker } from "./LogContainerPicker";
import { allLines, allPods, tailChoices } from "./logPlan";
import type { PodLogsState } from "./usePodLogs";

function podStatus(p: LogPod): string {
  const waiting = p.containers.find((c) => c.state === "waiting" && c.reason)?.reason;
  const status = waiting ?? p.phase;
  const parts = [status];
  if (!p.ready && status === "Running") parts.push("not ready");
  if (p.restarts > 0) parts.push(`${p.restarts} ${p.restarts === 1 ? "restart" : "restarts"}`);
  return parts.join(", ");
}

/** What the toolbar works on of the viewer beside it. */
type ViewerControls = { placeholderShown: boolean; wrap: boolean; setWrap: (on: boolean) => void; onFind: () => void };

export function PodLogsToolbar({ logs, placeholderShown, wrap, setWrap, onFind }: { logs: PodLogsState } & ViewerControls) {
  const { isWorkload, targets, pods, choice, followable, tail, follow, buffer, hasLines } = logs;
  return (
    <div className="detail-toolbar wrap">
      {isWorkload && (
        <>
          <select aria-label="logs-pod" value={choice.pod} onChange={(e) => logs.choosePod(e.target.value)}>
            <option value={allPods}>All pods</option>
            {pods.map((p) => (
              <option key={p.name} value={p.name}>
                {p.name} ({podStatus(p)})
              </option>
            ))}
          </select>
          {targets.data?.truncated && <span className="warn-note">Partial pod list (limit reached).</span>}
        </>
      )}
      <LogContainerPicker pods={pods} choice={choice} chooseContainers={logs.chooseContainers} />
      <select
        aria-label="logs-tail"
        title="How many of the newest lines to show (--tail)"
        value={tail}
        onChange={(e) => logs.chooseTail(Number(e.target.value))}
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
        onToggle={logs.choosePrevious}
      >
        Previous
      </TextToggle>
      <TextToggle
        label="logs-follow"
        title="Keep adding new lines (-f)"
        pressed={follow}
        disabled={!followable}
        onToggle={logs.toggleFollow}
      >
        Follow
      </TextToggle>
      <IconButton label="logs-refresh" title="Refresh" disabled={follow} onClick={logs.refresh}>
        <RefreshCw size={14} />
      </IconButton>
      <span className="toolbar-spacer" />
      <IconButton label="logs-find" title="Find in the shown lines (Ctrl+F)" disabled={placeholderShown} onClick={onFind}>
        <Search size={14} />
      </IconButton>
      <TextToggle label="logs-wrap" title={wrap ? "Disable word wrap" : "Enable word wrap"} pressed={wrap} onToggle={() => setWrap(!wrap)}>
        Wrap
      </TextToggle>
      <button
        type="button"
        className="outline-button small"
        aria-label="logs-copy"
        disabled={placeholderShown || !hasLines}
        onClick={() => void copyToClipboard(buffer.lines().join("\n"), "logs")}
      >
        Copy shown lines
      </button>
    </div>
  );
}
