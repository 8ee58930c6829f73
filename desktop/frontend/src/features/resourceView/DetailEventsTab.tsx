// The Events tab: the object's events, newest as the cluster gives them, warnings marked.

import type { ReactNode } from "react";
import type { ExplorerObject } from "../../ipc/explorerWire";
import { PanelError, Spinner } from "../../shared/ui";
import { formatAge } from "./format";
import type { ObjectDetailProps } from "./objectDetailProps";
import type { RequestState, useExplorerRequest } from "./requests";
import { WhoCanButton } from "./WhoCanButton";

export function DetailEventsTab({
  p,
  object,
  events,
  uid,
  now,
  objectError,
  onRetry,
}: {
  p: ObjectDetailProps;
  object: RequestState<ExplorerObject>;
  events: ReturnType<typeof useExplorerRequest<"resource_explorer_list_events">>;
  uid: string | null;
  now: number;
  objectError: ReactNode;
  onRetry: () => void;
}) {
  if (object.error && !object.data) return <>{objectError}</>;
  if (events.error) {
    return (
      <PanelError
        message={events.error}
        onRetry={onRetry}
        actions={
          <WhoCanButton
            errorCode={events.errorCode}
            kind={{ group: "", version: "v1", kind: "Event", plural: "events" }}
            namespaced
            verb="list"
            namespace={p.selection.namespace}
            context={p.context}
            isPinned={p.isPinned}
          />
        }
      />
    );
  }
  if (!uid || (events.isLoading && !events.data)) return <Spinner />;
  const list = events.data ?? [];
  if (!list.length) return <div className="detail-empty">No events. Kubernetes keeps events for about an hour.</div>;
  return (
    <div className="events-list">
      {list.map((e, i) => {
        const warning = e.type === "Warning";
        const parts = [e.lastSeen !== null ? `${formatAge(e.lastSeen, now)} ago` : "", e.count > 1 ? `x${e.count}` : "", e.source].filter(
          (x) => x,
        );
        return (
          <div
            key={i}
            className="event"
            data-testid="explorer-event"
            style={{ borderLeftColor: warning ? "var(--status-warn)" : "var(--bg-tertiary)" }}
          >
            <div className="event-reason" style={warning ? { color: "var(--status-warn)" } : undefined}>
              {e.reason}
            </div>
            <div className="event-meta">{parts.join(" | ")}</div>
            <div className="event-message">{e.message}</div>
          </div>
        );
      })}
    </div>
  );
}
