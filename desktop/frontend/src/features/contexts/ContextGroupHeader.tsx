// The header of one kubeconfig file's group in the context sidebar: its path
// with the home directory as "~", its count, and the toggle that folds it.

import { ChevronDown, ChevronRight } from "lucide-react";
import { memo } from "react";
import { visibleText } from "../../shared/outsideText";
import { groupLabelParts } from "./keys";
import { CutText, onActivateKey } from "./SidebarParts";
import type { KubeconfigSource } from "../../ipc/wire";

export const ContextGroupHeader = memo(function ContextGroupHeader(props: {
  source: KubeconfigSource;
  home: string | null;
  fullKey: string;
  open: boolean;
  count: number;
  onToggle: (key: string) => void;
}) {
  const toggle = () => props.onToggle(props.fullKey);
  const label = groupLabelParts(props.source, props.home);
  return (
    <div
      className="context-group-header"
      role="button"
      tabIndex={0}
      aria-expanded={props.open}
      aria-label={props.open ? "Collapse group" : "Expand group"}
      onClick={toggle}
      onKeyDown={(e) => onActivateKey(e, toggle)}
    >
      {props.open ? <ChevronDown size={12} /> : <ChevronRight size={12} />}
      <CutText text={visibleText(props.fullKey)} className="context-group-label">
        <span className="context-group-label-inner" data-testid="context-group-label">
          <span className="group-dir">{label.dir}</span>
          <span className="group-file">{label.file}</span>
        </span>
      </CutText>
      <span className="sidebar-badge">{props.count}</span>
    </div>
  );
});
