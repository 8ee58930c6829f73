// "Send Feedback" and "Report Issue": the form, its checks and the submission.

import { Dialog } from "radix-ui";
import { X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { submitFeedback } from "../../ipc/commands";
import { errorText } from "../../ipc/errors";
import { appVersion } from "../../ipc/shell";
import { getAppState, useAppStore } from "../../store/appStore";
import { updateSavedSettings } from "../settings/savedSettings";
import "../settings/settings.css";
import {
  feedbackArgs,
  feedbackLimits,
  hasFeedbackErrors,
  noFeedbackErrors,
  outcomeAlertStatus,
  validateFeedback,
  type FeedbackContext,
  type FeedbackDraft,
  type FeedbackErrors,
} from "./feedback";
import type { FeedbackModalType } from "./feedbackSlice";

const keep = (type: FeedbackModalType | null, draft: FeedbackDraft) => getAppState().setKeptFeedbackDraft({ type, draft });

function freshDraft(): FeedbackDraft {
  const s = getAppState();
  return { summary: "", description: "", reporterName: s.reporterName, reporterEmail: s.reporterEmail, shareContext: false };
}

function FeedbackForm({ type }: { type: FeedbackModalType }) {
  const [draft, setDraftState] = useState<FeedbackDraft>(() => {
    const kept = getAppState().keptFeedbackDraft;
    if (kept.type === type) return kept.draft;
    const draft = freshDraft();
    keep(type, draft);
    return draft;
  });
  const [errors, setErrors] = useState<FeedbackErrors>(noFeedbackErrors);
  const [submitting, setSubmitting] = useState(false);
  const context = useRef<FeedbackContext>({ appVersion: "", os: "", userAgent: "" });

  useEffect(() => {
    appVersion().then(
      (version) => {
        context.current = { appVersion: version, os: "linux", userAgent: navigator.userAgent };
      },
      (err: unknown) => console.error("Failed to resolve feedback context:", err),
    );
  }, []);

  const setDraft = (next: Partial<FeedbackDraft>) =>
    setDraftState((d) => {
      const merged = { ...d, ...next };
      keep(type, merged);
      return merged;
    });

  const clearDraft = () => {
    keep(null, freshDraft());
  };

  const cancel = () => {
    clearDraft();
    setErrors(noFeedbackErrors);
    getAppState().setFeedbackModalType(null);
  };

  const submit = async () => {
    if (submitting) return;
    const found = validateFeedback(draft);
    setErrors(found);
    if (hasFeedbackErrors(found)) return;
    setSubmitting(true);
    getAppState().setIsSubmittingFeedback(true);
    try {
      const outcome = await submitFeedback({ args: feedbackArgs(draft, type, context.current) });
      const name = draft.reporterName.trim();
      const email = draft.reporterEmail.trim();
      if (outcome.ok) {
        await updateSavedSettings((settings) => {
          const next = { ...settings };
          if (name === "") delete next.reporterName;
          else next.reporterName = name;
          if (email === "") delete next.reporterEmail;
          else next.reporterEmail = email;
          return next;
        }).catch((err: unknown) => console.error("Failed to persist reporter info:", err));
      }
      getAppState().setAlert({ status: outcomeAlertStatus(outcome), message: outcome.message });
      if (outcome.ok) {
        getAppState().setReporterName(name);
        getAppState().setReporterEmail(email);
        setErrors(noFeedbackErrors);
        keep(null, { ...freshDraft(), reporterName: name, reporterEmail: email });
        getAppState().setFeedbackModalType(null);
      }
    } catch (err) {
      console.error("Failed to submit feedback:", err);
      getAppState().setAlert({ status: "error", message: `Could not submit feedback: ${errorText(err)}` });
    } finally {
      getAppState().setIsSubmittingFeedback(false);
      setSubmitting(false);
    }
  };

  const isBug = type === "bug";
  return (
    <>
      <div className="dialog-header">
        <Dialog.Title className="dialog-title">{isBug ? "Report Issue" : "Send Feedback"}</Dialog.Title>
        <Dialog.Close className="icon-button" aria-label="Close" disabled={submitting}>
          <X size={16} />
        </Dialog.Close>
      </div>
      <div className="feedback-body">
        <label>
          Summary
          <input
            data-testid="feedback-summary"
            placeholder="A short title"
            maxLength={feedbackLimits.summary}
            autoComplete="off"
            disabled={submitting}
            value={draft.summary}
            aria-invalid={errors.summary !== null}
            onChange={(e) => setDraft({ summary: e.target.value })}
          />
          <span className="field-footer">
            <span className="field-error" data-testid="feedback-error-summary">
              {errors.summary}
            </span>
            <span>
              {draft.summary.length}/{feedbackLimits.summary}
            </span>
          </span>
        </label>
        <label>
          Description
          <textarea
            data-testid="feedback-description"
            rows={6}
            maxLength={feedbackLimits.description}
            disabled={submitting}
            placeholder={
              isBug
                ? "What happened? Steps to reproduce, what you expected, and what you got."
                : "Tell us what you think - ideas, suggestions, and what works well."
            }
            value={draft.description}
            aria-invalid={errors.description !== null}
            onChange={(e) => setDraft({ description: e.target.value })}
          />
          <span className="field-footer">
            <span className="field-error" data-testid="feedback-error-description">
              {errors.description}
            </span>
            <span>
              {draft.description.length}/{feedbackLimits.description}
            </span>
          </span>
        </label>
        <label>
          Your name (optional)
          <input
            data-testid="feedback-name"
            placeholder="Ada Lovelace"
            maxLength={feedbackLimits.reporterName}
            disabled={submitting}
            value={draft.reporterName}
            onChange={(e) => setDraft({ reporterName: e.target.value })}
          />
        </label>
        <label>
          Your email (optional)
          <input
            data-testid="feedback-email"
            type="email"
            placeholder="ada@example.com"
            maxLength={feedbackLimits.reporterEmail}
            disabled={submitting}
            value={draft.reporterEmail}
            aria-invalid={errors.email !== null}
            onChange={(e) => setDraft({ reporterEmail: e.target.value })}
          />
          <span className="field-error" data-testid="feedback-error-email">
            {errors.email}
          </span>
          <span className="settings-help">Used only so the team can follow up. Saved for next time.</span>
        </label>
        {isBug && (
          <label className="checkbox-row">
            <input
              type="checkbox"
              data-testid="feedback-share-context"
              disabled={submitting}
              checked={draft.shareContext}
              onChange={(e) => setDraft({ shareContext: e.target.checked })}
            />
            <span>
              Share diagnostic data to help us investigate
              <span className="settings-help">
                {" "}
                Shares your app version, operating system, and the in-app browser version. No report contents beyond this form, no
                credentials, and no cluster data are sent.
              </span>
            </span>
          </label>
        )}
      </div>
      <div className="dialog-footer">
        <button type="button" className="small-button" disabled={submitting} onClick={cancel}>
          Cancel
        </button>
        <button type="button" className="small-button primary" data-testid="feedback-submit" onClick={() => void submit()}>
          {submitting ? "Submitting..." : "Submit"}
        </button>
      </div>
    </>
  );
}

export function FeedbackDialog() {
  const type = useAppStore((s) => s.feedbackModalType);
  return (
    <Dialog.Root
      open={type !== null}
      onOpenChange={(open) => {
        if (!open && !getAppState().isSubmittingFeedback) getAppState().setFeedbackModalType(null);
      }}
    >
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content
          className="dialog-content feedback-dialog"
          data-testid="feedback-dialog"
          onPointerDownOutside={(e) => e.preventDefault()}
          onInteractOutside={(e) => e.preventDefault()}
          aria-describedby={undefined}
        >
          {type !== null && <FeedbackForm key={type} type={type} />}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
