// Opens the action wheel on Ctrl + right click and closes it on Escape. Kept
// apart from the wheel's view, which loads with the workbench.

import { getAppState } from "../../store/appStore";

export function installActionWheelOpener(): () => void {
  const onContextMenu = (e: MouseEvent) => {
    if (!e.ctrlKey || !getAppState().enableActionWheel) return;
    e.preventDefault();
    e.stopPropagation();
    getAppState().openActionWheel({ x: e.clientX, y: e.clientY });
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key !== "Escape" || !getAppState().actionWheelOpen) return;
    e.preventDefault();
    e.stopPropagation();
    getAppState().closeActionWheel();
  };
  window.addEventListener("contextmenu", onContextMenu, true);
  window.addEventListener("keydown", onKeyDown, true);
  return () => {
    window.removeEventListener("contextmenu", onContextMenu, true);
    window.removeEventListener("keydown", onKeyDown, true);
  };
}
