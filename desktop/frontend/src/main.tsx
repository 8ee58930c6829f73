import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { AppErrorBoundary } from "./features/app/AppErrorBoundary";
import { AppRoot } from "./features/app/AppRoot";
import { installMonacoEnvironment } from "./bootstrap/monacoEnvironment";
import { isRootMounted } from "./bootstrap/startupWindow";

performance.mark("modules evaluated");
installMonacoEnvironment();

/**
 * Draws the root into `container` at once rather than in a later task, so its first view
 * replaces what the container showed within the same frame. Answers whether the root's first
 * view got into the document (a failed first drawing leaves the error report instead).
 */
export function renderRoot(container: HTMLElement): boolean {
  const root = createRoot(container);
  flushSync(() =>
    root.render(
      <AppErrorBoundary>
        <AppRoot />
      </AppErrorBoundary>,
    ),
  );
  return isRootMounted();
}
