// The toolbar of an analysis view: the panel's extras (view picker, pin), the
// view's title, and the view's own buttons at the far end.

import type { ReactNode } from "react";

export function AnalysisToolbar({
  title,
  compact,
  extras,
  children,
}: {
  title: string;
  compact: boolean;
  extras: ReactNode;
  children: ReactNode;
}) {
  return (
    <div className="table-toolbar">
      <div className="table-toolbar-main">
        {extras}
        <span className={compact ? "table-title small" : "table-title"}>{title}</span>
        <span className="toolbar-spacer" />
        {children}
      </div>
    </div>
  );
}
