// The Related tab: the object's owners, children and other related objects, each opened in turn.

import type { RelatedResource } from "../../ipc/explorerWire";
import { PanelError, Spinner } from "../../shared/ui";
import type { ObjectSelection } from "./model";
import type { useExplorerRequest } from "./requests";

export function DetailRelatedTab({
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
