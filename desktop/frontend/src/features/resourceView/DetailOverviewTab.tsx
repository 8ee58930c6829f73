// The Overview tab: the object's sections, or the panel's own while the object cannot be read.

import { useMemo, type ReactNode } from "react";
import type { ExplorerObject } from "../../ipc/explorerWire";
import { Spinner } from "../../shared/ui";
import type { ObjectDetailProps } from "./objectDetailProps";
import { kindLookup, objectSections, type DetailSection } from "./overview";
import type { RequestState } from "./requests";
import { SecretValueRow } from "./SecretValueRow";
import { toneColor } from "./tone";

export function DetailOverviewTab({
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
