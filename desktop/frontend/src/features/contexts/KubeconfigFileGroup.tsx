// One kubeconfig file in the Kubeconfig section: its header, which folds the
// group and opens the file in the kubeconfig editor, and its context rows.

import { ChevronDown, ChevronRight, Pencil } from "lucide-react";
import type { ReactNode } from "react";
import { IconButton } from "./KubeconfigContextRow";
import type { ContextGroup } from "./keys";

export function KubeconfigFileGroup(props: {
  group: ContextGroup;
  open: boolean;
  onToggle: () => void;
  onEdit: () => void;
  /** The group's context rows, given only while it is open. */
  children?: ReactNode;
}) {
  const { group } = props;
  return (
    <div className="kc-group">
      <div className="kc-group-header" onClick={props.onToggle}>
        {props.open ? <ChevronDown size={12} /> : <ChevronRight size={12} />}
        <span className="kc-group-key mono">{group.key}</span>
        <IconButton
          label={`Edit kubeconfig ${group.key}`}
          tip="Edit this kubeconfig file"
          testId="kubeconfig-edit-file"
          onClick={props.onEdit}
        >
          <Pencil size={12} />
        </IconButton>
      </div>
      <hr className="kc-divider thin" />
      {props.children}
    </div>
  );
}
