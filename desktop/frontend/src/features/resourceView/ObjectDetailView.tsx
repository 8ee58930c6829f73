// The opened object: header with history and copy, then the Overview, YAML,
// Events, Related, Logs and Access tabs.

import { ArrowLeft, ArrowRight, Copy, X } from "lucide-react";
import { useMemo, useState, type ReactNode } from "react";
import { resourceExplorerRevealSecretKey } from "../../ipc/commands";
import { toErrorInfo } from "../../ipc/errors";
import { CodeEditor } from "../editor/CodeEditor";
import { readOnlyViewerOptions } from "../editor/options";
import { formatAge } from "./format";
import { useNow } from "./hooks";
import { navKey } from "./kinds";
import type { AccessViewProps, ExplorerKind, ObjectSelection } from "./model";
import { kindLookup, loggableKinds, objectSections, type DetailSection } from "./overview";
import { PodLogsView } from "./PodLogsView";
import { newRequestId, usePanelSource, useExplorerRequest, withSource, type RequestState } from "./requests";
import { toneColor } from "./tone";
import { copyToClipboard, IconButton, PanelError, Spinner, TextToggle } from "../../shared/ui";
import { WhoCanButton } from "./WhoCanButton";
import type { ExplorerObject, RelatedResource, RevealedSecretValue } from "../../ipc/explorerWire";

export type DetailTab = "overview" | "yaml" | "events" | "related" | "logs" | "access";

export interface ObjectDetailProps {
  selection: ObjectSelection;
  context: string | null;
  isPinned: boolean;
  refreshTick: number;
  canBack: boolean;
  canForward: boolean;
  onBack: () => void;
  onForward: () => void;
  onNavigate: (s: ObjectSelection) => void;
  onClose: () => void;
  fallbackSections?: DetailSection[];
  /** The cluster's kinds, so that an owner can be opened from the Overview. */
  kinds?: readonly ExplorerKind[];
  /** The Access tab's content (the RBAC viewer's subject permissions), when that view exists. */
  renderAccess?: (props: AccessViewProps) => ReactNode;
}

const tabLabels: Record<DetailTab, string> = {
  overview: "Overview",
  yaml: "YAML",
  events: "Events",
  related: "Related",
  logs: "Logs",
  access: "Access",
};

export function offeredTabs(s: ObjectSelection): DetailTab[] {
  const tabs: DetailTab[] = ["overview", "yaml", "events", "related"];
  if (loggableKinds.includes(navKey(s.kind))) tabs.push("logs");
  if (s.kind.group === "" && s.kind.kind === "ServiceAccount") tabs.push("access");
  return tabs;
}

export function ObjectDetailView(p: ObjectDetailProps) {
  const [chosen, setChosen] = useState<DetailTab>("overview");
  const [managedFields, setManagedFields] = useState(false);
  const [localTick, setLocalTick] = useState(0);
  const now = useNow();
  const tick = p.refreshTick + localTick;
  const retry = () => setLocalTick((t) => t + 1);
  const { selection: s } = p;
  const tabs = offeredTabs(s);
  const tab = tabs.includes(chosen) ? chosen : "overview";

  const objectArgs = useMemo(
    () => ({ request: { kind: s.kind, namespace: s.namespace, name: s.name }, includeManagedFields: managedFields, context: p.context }),
    [s, managedFields, p.context],
  );
  const object = useExplorerRequest("resource_explorer_get_object", objectArgs, tick);
  const uid = fieldUid(object.data);
  const events = useExplorerRequest(
    "resource_explorer_list_events",
    tab === "events" && uid ? { namespace: s.namespace, uid, context: p.context } : null,
    tick,
  );
  const related = useExplorerRequest(
    "resource_explorer_related",
    tab === "related" ? { request: { kind: s.kind, namespace: s.namespace, name: s.name }, context: p.context } : null,
    tick,
  );

  const objectError = (
    <PanelError
      message={object.error ?? ""}
      onRetry={retry}
      actions={
        <WhoCanButton
          errorCode={object.errorCode}
          kind={s.kind}
          namespaced={s.namespace !== null}
          verb="get"
          namespace={s.namespace}
          context={p.context}
          isPinned={p.isPinned}
        />
      }
    />
  );
  const selKey = `${navKey(s.kind)}/${s.kind.version}/${s.namespace ?? ""}/${s.name}`;

  return (
    <div className="explorer-detail" data-testid="explorer-detail">
      <div className="detail-header">
        <IconButton label="explorer-back" title="Back" disabled={!p.canBack} onClick={p.onBack}>
          <ArrowLeft size={14} />
        </IconButton>
        <IconButton label="explorer-forward" title="Forward" disabled={!p.canForward} onClick={p.onForward}>
          <ArrowRight size={14} />
        </IconButton>
        <div className="detail-title">
          <div className="detail-name" title={s.name}>
            {s.name}
          </div>
          <div className="detail-subtitle">
            {s.kind.kind}
            {s.namespace !== null ? ` | ${s.namespace}` : ""}
          </div>
        </div>
        <IconButton label="explorer-copy-name" title="Copy name" onClick={() => void copyToClipboard(s.name, "name")}>
          <Copy size={14} />
        </IconButton>
        <IconButton label="explorer-close-detail" title="Close" onClick={p.onClose}>
          <X size={14} />
        </IconButton>
      </div>
      <div className="detail-tabs" role="tablist">
        {tabs.map((t) => (
          <button key={t} type="button" role="tab" aria-selected={t === tab} className="detail-tab" onClick={() => setChosen(t)}>
            {tabLabels[t]}
          </button>
        ))}
      </div>
      <div className="detail-content">
        {tab === "overview" && <OverviewTab key={selKey} p={p} object={object} now={now} objectError={objectError} />}
        {tab === "yaml" && (
          <YamlView object={object} managedFields={managedFields} setManagedFields={setManagedFields} objectError={objectError} />
        )}
        {tab === "events" && (
          <EventsTab p={p} object={object} events={events} uid={uid} now={now} objectError={objectError} onRetry={retry} />
        )}
        {tab === "related" && <RelatedTab related={related} onRetry={retry} onNavigate={p.onNavigate} />}
        {tab === "logs" && <PodLogsView key={`${p.context}|${selKey}`} selection={s} context={p.context} isPinned={p.isPinned} />}
        {tab === "access" &&
          (p.renderAccess?.({
            name: s.name,
            namespace: s.namespace,
            context: p.context,
            refreshTick: tick,
            onRetry: retry,
            onOpen: p.onNavigate,
          }) ?? <div className="detail-empty">The permissions of this service account show in the RBAC viewer.</div>)}
      </div>
    </div>
  );
}

function fieldUid(data: ExplorerObject | null): string | null {
  const uid = (data?.object as { metadata?: { uid?: unknown } } | undefined)?.metadata?.uid;
  return typeof uid === "string" && uid !== "" ? uid : null;
}

function OverviewTab({
  p,
  object,
  now,
  objectError,
}: {
  p: ObjectDetailProps;
  object: RequestState<ExplorerObject>;
  now: number;
  objectError: ReactNode;
}) {
  const sections = useMemo(
    () => (object.data ? objectSections(p.selection.kind, object.data.object, now, p.kinds && kindLookup(p.kinds)) : []),
    [object.data, p.selection.kind, now, p.kinds],
  );
  if (!object.data) {
    if (object.error) {
      return (
        <>
          {p.fallbackSections && <Sections sections={p.fallbackSections} p={p} />}
          {objectError}
        </>
      );
    }
    return <Spinner />;
  }
  return (
    <>
      {object.error && objectError}
      <Sections sections={sections} p={p} />
    </>
  );
}

function Sections({ sections, p }: { sections: DetailSection[]; p: ObjectDetailProps }) {
  return (
    <div className="detail-sections">
      {sections.map((sec) => (
        <div key={sec.title} className="detail-section">
          <div className="detail-section-title">{sec.title}</div>
          {sec.rows.map((r, i) => (
            <div key={`${r.label}-${i}`} className="detail-row">
              <div className="detail-label" title={r.label}>
                {r.label}
              </div>
              {r.secretKey !== undefined ? (
                <SecretValueRow selection={p.selection} secretKey={r.secretKey} placeholder={r.value} context={p.context} />
              ) : (
                <div className="detail-value" style={r.tone ? { color: toneColor[r.tone] } : undefined}>
                  {r.open ? (
                    <button type="button" className="detail-link" data-testid="explorer-detail-link" onClick={() => p.onNavigate(r.open!)}>
                      {r.value}
                    </button>
                  ) : (
                    r.value
                  )}
                </div>
              )}
            </div>
          ))}
        </div>
      ))}
    </div>
  );
}

export function SecretValueRow({
  selection,
  secretKey,
  placeholder,
  context,
}: {
  selection: ObjectSelection;
  secretKey: string;
  placeholder: string;
  context: string | null;
}) {
  const source = usePanelSource();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [value, setValue] = useState<RevealedSecretValue | null>(null);
  const reveal = () => {
    setBusy(true);
    setError(null);
    resourceExplorerRevealSecretKey(
      withSource(
        { namespace: selection.namespace ?? "", name: selection.name, key: secretKey, context, requestId: newRequestId() },
        source,
      ),
    ).then(
      (v) => {
        setBusy(false);
        setValue(v);
      },
      (err: unknown) => {
        setBusy(false);
        setError(toErrorInfo(err).message);
      },
    );
  };
  return (
    <div className="detail-value secret-value" data-testid="explorer-secret-row">
      <div className="secret-line">
        {value ? (
          <span>{value.text === null ? `binary data (${value.byteLength} bytes)` : `${value.byteLength} bytes`}</span>
        ) : (
          <span className="secret-placeholder mono">{placeholder}</span>
        )}
        {value ? (
          <>
            <button type="button" className="outline-button small" aria-label="explorer-secret-hide" onClick={() => setValue(null)}>
              Hide
            </button>
            {value.text !== null && (
              <button type="button" className="outline-button small" onClick={() => void copyToClipboard(value.text!, "value")}>
                Copy
              </button>
            )}
          </>
        ) : (
          <button
            type="button"
            className="outline-button small"
            aria-label="explorer-secret-reveal"
            aria-busy={busy}
            disabled={busy}
            onClick={reveal}
          >
            Reveal
          </button>
        )}
      </div>
      {value?.text != null && <pre className="secret-text mono">{value.text}</pre>}
      {error && <div className="danger-text">{error}</div>}
    </div>
  );
}

function YamlView({
  object,
  managedFields,
  setManagedFields,
  objectError,
}: {
  object: RequestState<ExplorerObject>;
  managedFields: boolean;
  setManagedFields: (on: boolean) => void;
  objectError: ReactNode;
}) {
  const [wrap, setWrap] = useState(false);
  const options = useMemo(() => readOnlyViewerOptions(wrap), [wrap]);
  const yaml = object.data?.yaml ?? null;
  return (
    <div className="yaml-view">
      <div className="detail-toolbar">
        <TextToggle
          label="explorer-managed-fields"
          pressed={managedFields}
          onToggle={() => setManagedFields(!managedFields)}
          title="Show metadata.managedFields: which client (kubectl, Helm, an operator) last set each field, and when. Useful for finding who changed something, or why an edit keeps reverting. Hidden by default, as in kubectl get -o yaml."
        >
          Field managers
        </TextToggle>
        <TextToggle
          label="yaml-wrap"
          pressed={wrap}
          onToggle={() => setWrap(!wrap)}
          title={wrap ? "Disable word wrap" : "Enable word wrap"}
        >
          Wrap
        </TextToggle>
        <button
          type="button"
          className="outline-button small"
          aria-label="yaml-copy"
          disabled={!yaml}
          onClick={() => yaml && void copyToClipboard(yaml, "YAML")}
        >
          Copy YAML
        </button>
      </div>
      {object.error ? (
        objectError
      ) : yaml === null ? (
        <Spinner />
      ) : (
        <CodeEditor value={yaml} language="yaml" options={options} testId="explorer-yaml" />
      )}
    </div>
  );
}

function EventsTab({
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

function RelatedTab({
  related,
  onRetry,
  onNavigate,
}: {
  related: ReturnType<typeof useExplorerRequest<"resource_explorer_related">>;
  onRetry: () => void;
  onNavigate: (s: ObjectSelection) => void;
}) {
  if (related.error) return <PanelError message={related.error} onRetry={onRetry} />;
  const d = related.data;
  if (!d) return <Spinner />;
  const section = (title: string, empty: string, items: RelatedResource[]) => (
    <div key={title} className="detail-section">
      <div className="detail-section-title">{title}</div>
      {!items.length && <div className="detail-empty small">{empty}</div>}
      {items.map((it, i) => {
        const plural = it.plural;
        return (
          <div
            key={`${it.kind}/${it.namespace ?? ""}/${it.name}/${i}`}
            className={`related-item${plural ? " openable" : ""}`}
            data-testid="explorer-related-item"
            onClick={() =>
              plural &&
              onNavigate({ kind: { group: it.group, version: it.version, kind: it.kind, plural }, namespace: it.namespace, name: it.name })
            }
          >
            <span className="related-kind">{it.kind}</span>
            <span className="related-name">{it.name}</span>
          </div>
        );
      })}
    </div>
  );
  return (
    <div className="detail-sections">
      {section("Owned by", "No owner - this object is not managed by a controller.", d.owners)}
      {(!d.groups.length || d.children.length > 0) && section("Children", "No child objects found.", d.children)}
      {d.groups.map((g) => section(g.title, g.empty, g.items))}
      {d.truncated && <div className="warn-note">Only the first page of candidates was checked, so some entries may be missing.</div>}
    </div>
  );
}
