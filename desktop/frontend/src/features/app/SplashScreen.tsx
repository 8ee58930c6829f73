import { useLayoutEffect, useRef } from "react";
import { alignSpinner } from "../../bootstrap/bootSplash";

export function SplashScreen({ version }: { version: string }) {
  const spinner = useRef<HTMLDivElement>(null);
  // It replaces another splash screen within one frame (the boot script's, or the root's while
  // the workbench loads); the spinner turns on from where that one was.
  useLayoutEffect(() => alignSpinner(spinner.current!), []);
  return (
    <div className="splash" data-drag-region data-testid="splash-screen">
      <div className="splash-title">QuelmarIDE</div>
      <div className="splash-version">v{version}</div>
      <div className="splash-spinner" role="progressbar" aria-label="loading" ref={spinner} />
    </div>
  );
}
