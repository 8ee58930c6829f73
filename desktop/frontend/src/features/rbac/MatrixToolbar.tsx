// The permission matrix's toolbar: reload, the resource filter, and Pause or
// Resume while the session's batches run or wait.

import { RefreshCw } from "lucide-react";
import { IconButton } from "../../shared/ui";
import type { MatrixPhase } from "./matrix";

export function MatrixToolbar({
  phase,
  canResume,
  filter,
  onFilter,
  onReload,
  onPause,
  onResume,
}: {
  phase: MatrixPhase;
  canResume: boolean;
  filter: string;
  onFilter: (text: string) => void;
  onReload: () => void;
  onPause: () => void;
  onResume: () => void;
}) {
  return (
    <div className="matrix-toolbar">
      <IconButton label="reload-access-matrix" title="Reload" onClick={onReload}>
        <RefreshCw size={14} />
      </IconButton>
      <input
        className="text-input matrix-filter"
        value={filter}
        placeholder="Filter resources (try 'pods' or 'apps/Deployment')"
        aria-label="matrix-filter"
        onChange={(e) => onFilter(e.target.value)}
      />
      {(phase === "checking" || phase === "pausing") && (
        <button type="button" className="outline-button small" data-testid="matrix-pause" disabled={phase === "pausing"} onClick={onPause}>
          {phase === "pausing" ? "Pausing..." : "Pause"}
        </button>
      )}
      {phase === "paused" && canResume && (
        <button type="button" className="outline-button small" data-testid="matrix-resume" onClick={onResume}>
          Resume
        </button>
      )}
    </div>
  );
}
