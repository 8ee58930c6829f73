// The editor panels' views, loaded with the first panel that shows one, so the
// page starts without their YAML checks, schema and language support.

import { lazy, Suspense } from "react";

const KubeconfigEditorView = lazy(() => import("./KubeconfigEditorPanel").then((m) => ({ default: m.KubeconfigEditorPanel })));
const KubectlEditEditorView = lazy(() => import("./KubectlEditEditorPanel").then((m) => ({ default: m.KubectlEditEditorPanel })));

export function KubeconfigEditorPanelView({ panelId }: { panelId: string }) {
  return (
    <Suspense fallback={null}>
      <KubeconfigEditorView panelId={panelId} />
    </Suspense>
  );
}

export function KubectlEditEditorPanelView({ panelId }: { panelId: string }) {
  return (
    <Suspense fallback={null}>
      <KubectlEditEditorView panelId={panelId} />
    </Suspense>
  );
}
