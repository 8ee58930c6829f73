// The object detail's header: back and forward through the opened objects, the object's name and
// kind, and the copy and close buttons.

import { ArrowLeft, ArrowRight, Copy, X } from "lucide-react";
import { copyToClipboard, IconButton } from "../../shared/ui";
import type { ObjectDetailProps } from "./objectDetailProps";

export function DetailHeader({ p }: { p: ObjectDetailProps }) {
  const { selection: s } = p;
  return (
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
  );
}
