// What the object detail is given by the panel that opens it.

import type { ReactNode } from "react";
import type { AccessViewProps, ExplorerKind, ObjectSelection } from "./model";
import type { DetailSection } from "./overview";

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
