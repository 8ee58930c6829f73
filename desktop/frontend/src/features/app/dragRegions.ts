import { windowStartDragging } from "../../ipc/shell";

/** Elements marked `data-drag-region` move the window when pressed, except their controls. */
export function installDragRegions(doc: Document): () => void {
  const onMouseDown = (e: MouseEvent) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.closest("[data-drag-region]")) return;
    if (e.target.closest("button, a, input, select, textarea, [role='menuitem'], [role='menu']")) return;
    void windowStartDragging().catch(() => undefined);
  };
  doc.addEventListener("mousedown", onMouseDown);
  return () => doc.removeEventListener("mousedown", onMouseDown);
}
