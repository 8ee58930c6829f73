// The feedback form's rules: the limits, the checks run on Submit and the
// argument sent to the feedback service.

import type { FeedbackSubmitOutcome, SubmitFeedbackArgs } from "../../ipc/updatesWire";

export type FeedbackModalType = "feedback" | "bug";

export const feedbackLimits = { summary: 255, description: 10_000, reporterName: 120, reporterEmail: 254 } as const;

export interface FeedbackDraft {
  summary: string;
  description: string;
  reporterName: string;
  reporterEmail: string;
  shareContext: boolean;
}

export interface FeedbackErrors {
  summary: string | null;
  description: string | null;
  email: string | null;
}

export const noFeedbackErrors: FeedbackErrors = { summary: null, description: null, email: null };

const emailPattern = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export function validateFeedback(draft: FeedbackDraft): FeedbackErrors {
  const summary = draft.summary.trim();
  const description = draft.description.trim();
  const email = draft.reporterEmail.trim();
  return {
    summary:
      summary === ""
        ? "Summary is required."
        : draft.summary.length > feedbackLimits.summary
          ? "Summary must be at most 255 characters."
          : null,
    description:
      description === ""
        ? "Description is required."
        : draft.description.length > feedbackLimits.description
          ? "Description must be at most 10000 characters."
          : null,
    email:
      email.length > feedbackLimits.reporterEmail
        ? "Email must be at most 254 characters."
        : email !== "" && !emailPattern.test(email)
          ? "Enter a valid email address, or leave it blank."
          : null,
  };
}

export function hasFeedbackErrors(errors: FeedbackErrors): boolean {
  return errors.summary !== null || errors.description !== null || errors.email !== null;
}

export interface FeedbackContext {
  appVersion: string;
  os: string;
  userAgent: string;
}

export function feedbackArgs(draft: FeedbackDraft, type: FeedbackModalType, context: FeedbackContext): SubmitFeedbackArgs {
  const args: SubmitFeedbackArgs = { summary: draft.summary.trim(), description: draft.description.trim(), type };
  if (type === "bug" && draft.shareContext) args.context = { ...context };
  const name = draft.reporterName.trim();
  const email = draft.reporterEmail.trim();
  if (name !== "" || email !== "") {
    args.reporter = {};
    if (name !== "") args.reporter.name = name;
    if (email !== "") args.reporter.email = email;
  }
  return args;
}

export function outcomeAlertStatus(outcome: FeedbackSubmitOutcome): "success" | "warning" | "error" {
  if (outcome.ok) return "success";
  return outcome.kind === "rate_limited" || outcome.kind === "transient" ? "warning" : "error";
}
