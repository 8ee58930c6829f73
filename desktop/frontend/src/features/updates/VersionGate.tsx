import type { VersionCheckState } from "./versionCheck";

/** The page shown instead of the workbench while the start-up check does not let the page through. */
export function VersionGate({ check, appVersion }: { check: VersionCheckState; appVersion: string }) {
  const status = check.status;
  const blocked = status?.kind === "blocked" ? status : null;
  return (
    <div className="version-gate" data-testid="version-policy-gate">
      <div className="version-gate-column">
        <h1>{blocked ? "Update required" : "Startup check unavailable"}</h1>
        <p>QuelmarIDE v{blocked ? blocked.decision.version : appVersion}</p>
        <p>{blocked ? blocked.decision.message : "Could not complete the version check. Please retry."}</p>
        {blocked?.cached && <p>This version was previously marked as unsupported. Retry to check again.</p>}
        {check.error && <p role="alert">{check.error}</p>}
        <button type="button" disabled={check.isChecking} onClick={check.retry}>
          Retry
        </button>
      </div>
    </div>
  );
}
