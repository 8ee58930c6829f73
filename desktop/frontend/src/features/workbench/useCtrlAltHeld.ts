// Whether Ctrl and Alt are held, for the cell numbers the grid shows while
// they are.

import { useEffect, useState } from "react";

/** Whether Ctrl and Alt are held (AltGr excluded), followed before other key handlers. */
export function useCtrlAltHeld(enabled: boolean): boolean {
  const [held, setHeld] = useState(false);
  useEffect(() => {
    if (!enabled) {
      setHeld(false);
      return;
    }
    const onKey = (e: KeyboardEvent) => setHeld(e.ctrlKey && e.altKey && !e.getModifierState("AltGraph"));
    const onBlur = () => setHeld(false);
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("keyup", onKey, true);
    window.addEventListener("blur", onBlur);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("keyup", onKey, true);
      window.removeEventListener("blur", onBlur);
    };
  }, [enabled]);
  return held;
}
