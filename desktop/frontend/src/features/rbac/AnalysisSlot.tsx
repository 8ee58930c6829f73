// The place of an analysis view in the RBAC panel's centre: the view stays
// alive while hidden, with the namespace it last saw while visible.

import { useRef, type ReactNode } from "react";

/** Keeps a hidden view alive with the namespace it last saw while visible. */
export function AnalysisSlot({
  visible,
  namespace,
  children,
}: {
  visible: boolean;
  namespace: string | null;
  children: (namespace: string | null) => ReactNode;
}) {
  const seen = useRef(namespace);
  if (visible) seen.current = namespace;
  return (
    <div className="rbac-centre" hidden={!visible}>
      {children(seen.current)}
    </div>
  );
}
