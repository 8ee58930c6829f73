// Invisible zones over the window's border that start a resize drag; gone
// while the window is maximized.

import { useEffect, useState } from "react";
import { scopedListener } from "../../ipc/events";
import { onWindowResized, windowIsMaximized, windowStartResizeDragging, type ResizeDirection } from "../../ipc/shell";

const zones: ResizeDirection[] = ["North", "South", "West", "East", "NorthWest", "NorthEast", "SouthWest", "SouthEast"];

export function ResizeEdges() {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    let gone = false;
    const read = () =>
      windowIsMaximized().then(
        (m) => !gone && setMaximized(m),
        () => undefined,
      );
    void read();
    const stop = scopedListener(() => onWindowResized(() => void read()));
    return () => {
      gone = true;
      stop();
    };
  }, []);
  if (maximized) return null;
  return (
    <div className="resize-edges" data-testid="resize-edges">
      {zones.map((direction) => (
        <div
          key={direction}
          className={`resize-zone resize-${direction}`}
          data-resize={direction}
          onMouseDown={(e) => {
            if (e.button !== 0) return;
            e.preventDefault();
            windowStartResizeDragging(direction).catch((err: unknown) =>
              console.error(`startResizeDragging failed for ${direction}:`, err),
            );
          }}
        />
      ))}
    </div>
  );
}
