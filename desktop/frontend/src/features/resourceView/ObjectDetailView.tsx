// The opened object: header with history and copy, then the Overview, YAML,
// Events, Related, Logs and Access tabs.

import { useMemo, useState } from "react";
import type { ExplorerObject } from "../../ipc/explorerWire";
import { PanelError } from "../../shared/ui";
import { DetailEventsTab } from "./DetailEventsTab";
import { DetailHeader } from "./DetailHeader";
import { DetailOverviewTab } from "./DetailOverviewTab";
import { DetailRelatedTab } from "./DetailRelatedTab";
import { offeredTabs, tabLabels, type DetailTab } from "./detailTabs";
import { useNow } from "./hooks";
import { navKey } from "./kinds";
import type { ObjectDetailProps } from "./objectDetailProps";
import { PodLogsView } from "./PodLogsView";
import { useExplorerRequest } from "./requests";
import { WhoCanButton } from "./WhoCanButton";
import { YamlView } from "./YamlView";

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
      <DetailHeader p={p} />
      <div className="detail-tabs" role="tablist">
        {tabs.map((t) => (
          <button key={t} type="button" role="tab" aria-selected={t === tab} className="detail-tab" onClick={() => setChosen(t)}>
            {tabLabels[t]}
          </button>
        ))}
      </div>
      <div className="detail-content">
        {tab === "overview" && <DetailOverviewTab key={selKey} p={p} object={object} now={now} objectError={objectError} />}
        {tab === "yaml" && (
          <YamlView object={object} managedFields={managedFields} setManagedFields={setManagedFields} objectError={objectError} />
        )}
        {tab === "events" && (
          <DetailEventsTab p={p} object={object} events={events} uid={uid} now={now} objectError={objectError} onRetry={retry} />
        )}
        {tab === "related" && <DetailRelatedTab related={related} onRetry={retry} onNavigate={p.onNavigate} />}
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
