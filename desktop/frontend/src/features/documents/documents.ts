// Stand-in for the documentation panels: opens a bundled document as plain text.

import { createElement } from "react";
import { fsReadTextFile, resolvePath } from "../../ipc/shell";
import { PanelType } from "../../shared/panel";
import { getAppState } from "../../store/appStore";
import type { DocumentPanel } from "./panel";

type DocumentKind = DocumentPanel["type"];

const documents: Record<DocumentKind, { file: string; id: string; name: string }> = {
  [PanelType.Guide]: { file: "GUIDE.md", id: "guide", name: "Guide" },
  [PanelType.WhatsNew]: { file: "WHATSNEW.md", id: "whats-new", name: "What's New" },
  [PanelType.KnownIssues]: { file: "KNOWNISSUES.md", id: "known-issues", name: "Known Issues and Limitations" },
  [PanelType.Notices]: { file: "THIRD-PARTY-NOTICES.txt", id: "notices", name: "Open-source Licenses" },
};

async function openDocument(kind: DocumentKind): Promise<void> {
  const { file, id, name } = documents[kind];
  const content = await fsReadTextFile(await resolvePath("Resource", file));
  const state = getAppState();
  const panel: DocumentPanel = {
    type: kind,
    id,
    name,
    content,
    isActive: true,
    isReady: true,
    view: createElement("pre", { "data-testid": `document-${id}`, className: "placeholder-document" }, content),
  };
  const others = state.panels.filter((p) => p.id !== id).map((p) => (p.isActive ? { ...p, isActive: false } : p));
  state.setPanels([...others, panel]);
  state.pushPanelToCell(id);
}

export const openGuidePanel = () => openDocument(PanelType.Guide);
export const openWhatsNewPanel = () => openDocument(PanelType.WhatsNew);
export const openKnownIssuesPanel = () => openDocument(PanelType.KnownIssues);
export const openNoticesPanel = () => openDocument(PanelType.Notices);
