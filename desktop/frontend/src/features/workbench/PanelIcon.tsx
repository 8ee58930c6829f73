import { BookOpen, Boxes, FileCog, ListTodo, Megaphone, Pencil, ScrollText, Shield, SquareTerminal } from "lucide-react";
import { PanelType } from "../../shared/panel";

const icons = {
  [PanelType.Terminal]: SquareTerminal,
  [PanelType.Editor]: Pencil,
  [PanelType.KubeconfigEditor]: FileCog,
  [PanelType.Rbac]: Shield,
  [PanelType.ResourceExplorer]: Boxes,
  [PanelType.Guide]: BookOpen,
  [PanelType.WhatsNew]: Megaphone,
  [PanelType.KnownIssues]: ListTodo,
  [PanelType.Notices]: ScrollText,
};

export function PanelIcon({ type, active }: { type: PanelType; active: boolean }) {
  const Icon = icons[type];
  return <Icon size={14} className={active ? "panel-icon active" : "panel-icon"} aria-hidden />;
}
