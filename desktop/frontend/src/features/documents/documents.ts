// The documentation panels: the guide, what's new, known issues and the
// open-source notices, read from the resource directory when opened. Each
// exists at most once; opening it again only shows it.

import { createElement } from "react";
import { fsReadTextFile, resolvePath } from "../../ipc/shell";
import { PanelType } from "../../shared/panel";
import { getAppState } from "../../store/appStore";
import type { DocumentPanel } from "./panel";

type DocumentKind = DocumentPanel["type"];

const documents: Record<DocumentKind, { file: string; id: string; name: string; className: string }> = {
  [PanelType.Guide]: { file: "GUIDE.md", id: "guide", name: "Guide", className: "guidePanel" },
  [PanelType.WhatsNew]: { file: "WHATSNEW.md", id: "whats-new", name: "What's New", className: "whatsNewPanel" },
  [PanelType.KnownIssues]: {
    file: "KNOWNISSUES.md",
    id: "known-issues",
    name: "Known Issues and Limitations",
    className: "knownIssuesPanel",
  },
  [PanelType.Notices]: { file: "THIRD-PARTY-NOTICES.txt", id: "notices", name: "Open-source Licenses", className: "noticesPanel" },
};

type Views = typeof import("./MarkdownView");

// The Markdown renderer loads with the first document panel, not with the page.
let viewsLoading: Promise<Views> | null = null;
function loadViews(): Promise<Views> {
  viewsLoading ??= import("./MarkdownView").catch((err: unknown) => {
    viewsLoading = null;
    throw err;
  });
  return viewsLoading;
}

function viewFor({ GuideHeader, MarkdownView, NoticesView }: Views, kind: DocumentKind, content: string) {
  const { id, className } = documents[kind];
  const body =
    kind === PanelType.Notices
      ? createElement(NoticesView, { content })
      : createElement(MarkdownView, {
          content,
          header: kind === PanelType.Guide ? createElement(GuideHeader, { content }) : undefined,
        });
  return createElement("div", { className: `document-panel ${className}`, "data-testid": `document-${id}` }, body);
}

async function openDocument(kind: DocumentKind): Promise<void> {
  const { file, id, name } = documents[kind];
  const read = resolvePath("Resource", file).then((path) => fsReadTextFile(path));
  const [content, views] = await Promise.all([read, loadViews()]);
  const s = getAppState();
  if (s.panels.some((p) => p.type === kind)) {
    s.setPanels(s.panels.map((p) => (p.isActive === (p.type === kind) ? p : { ...p, isActive: p.type === kind })));
    const existing = s.panels.find((p) => p.type === kind)!;
    if (s.cellStacks.some((stack) => stack.includes(existing.id))) s.bringPanelToTop(existing.id);
    else s.pushPanelToCell(existing.id);
    return;
  }
  const panel: DocumentPanel = { type: kind, id, name, content, isActive: true, isReady: true, view: viewFor(views, kind, content) };
  s.setPanels([...s.panels.map((p) => (p.isActive ? { ...p, isActive: false } : p)), panel]);
  s.pushPanelToCell(id);
}

export const openGuidePanel = () => openDocument(PanelType.Guide);
export const openWhatsNewPanel = () => openDocument(PanelType.WhatsNew);
export const openKnownIssuesPanel = () => openDocument(PanelType.KnownIssues);
export const openNoticesPanel = () => openDocument(PanelType.Notices);
