// The Logs tab: pod and container pickers, tail, previous run and follow,
// the notices, and the viewer.

import { useRef, useState } from "react";
import { LogViewer, type LogViewerHandle } from "./LogViewer";
import type { ObjectSelection } from "./model";
import { failureText } from "./podLogs";
import { PodLogsToolbar } from "./PodLogsToolbar";
import { usePodLogs } from "./usePodLogs";
import { PanelError, Spinner } from "../../shared/ui";
import { WhoCanButton } from "./WhoCanButton";

export function PodLogsView({ selection, context, isPinned }: { selection: ObjectSelection; context: string | null; isPinned: boolean }) {
  const logs = usePodLogs(selection, context);
  const { isWorkload, targets, pods, showFollow, snapshot, hasLines, notices, buffer, refresh } = logs;
  const [wrap, setWrap] = useState(false);
  const viewer = useRef<LogViewerHandle>(null);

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
      <PodLogsToolbar
        logs={logs}
        placeholderShown={placeholder !== null}
        wrap={wrap}
        setWrap={setWrap}
        onFind={() => viewer.current?.openSearch()}
      />
      {notices.map((n, i) => (
        <div key={i} className="warn-note small" data-testid="logs-notice">
          {n}
        </div>
      ))}
      {placeholder ?? <LogViewer ref={viewer} buffer={buffer} wrap={wrap} />}
    </div>
  );
}
