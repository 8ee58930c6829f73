import { useLayoutEffect, useRef } from "react";
import { continueBootSpinner } from "../../bootstrap/bootSplash";

export function SplashScreen({ version }: { version: string }) {
  const spinner = useRef<HTMLDivElement>(null);
  // It replaces the boot script's splash in one frame; the spinner turns on from where that one was.
  useLayoutEffect(() => continueBootSpinner(spinner.current!), []);
  return (
    <div className="splash" data-drag-region data-testid="splash-screen">
      <div className="splash-title">QuelmarIDE</div>
      <div className="splash-version">v{version}</div>
      <div className="splash-spinner" role="progressbar" aria-label="loading" ref={spinner} />
    </div>
  );
}
