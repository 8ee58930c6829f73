// Wire records of updates, the version policy and feedback.
// Key conventions as in src/ipc/wire.ts.

export interface VersionDecision {
  version: string;
  supported: boolean;
  supportedVersions: string;
  message: string;
  downloadUrl: string;
}
export type VersionPolicyStatus =
  { kind: "allowed" } | { kind: "blocked"; decision: VersionDecision; cached: boolean } | { kind: "unavailable" };

export interface SubmitFeedbackArgs {
  summary?: string;
  description?: string;
  type?: "feedback" | "bug";
  context?: { appVersion?: string; os?: string; userAgent?: string };
  reporter?: { name?: string; email?: string };
}
export interface FeedbackSubmitOutcome {
  ok: boolean;
  kind: "success" | "validation" | "rate_limited" | "transient" | "network" | "error";
  message: string;
}
