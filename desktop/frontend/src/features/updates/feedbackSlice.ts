// The feedback dialog (closed, or open for feedback or for a bug report), the
// draft it keeps between openings and its running submission, and the running
// mark of the Help menu's update check.

import type { StateCreator } from "zustand/vanilla";
import { fieldSetter, type Setter } from "../../shared/slice";
import type { FeedbackDraft, FeedbackModalType } from "./feedback";

export type { FeedbackModalType };

/** The draft outlives the dialog: reopening the same kind keeps what was typed. */
export interface KeptFeedbackDraft {
  type: FeedbackModalType | null;
  draft: FeedbackDraft;
}

export interface FeedbackSlice {
  feedbackModalType: FeedbackModalType | null;
  keptFeedbackDraft: KeptFeedbackDraft;
  isSubmittingFeedback: boolean;
  isCheckingForUpdatesFromMenu: boolean;
  setFeedbackModalType: Setter<FeedbackModalType | null>;
  setKeptFeedbackDraft: Setter<KeptFeedbackDraft>;
  setIsSubmittingFeedback: Setter<boolean>;
  setIsCheckingForUpdatesFromMenu: Setter<boolean>;
}

export const createFeedbackSlice: StateCreator<FeedbackSlice, [], [], FeedbackSlice> = (set) => {
  const field = fieldSetter<FeedbackSlice>(set);
  return {
    feedbackModalType: null,
    keptFeedbackDraft: {
      type: null,
      draft: { summary: "", description: "", reporterName: "", reporterEmail: "", shareContext: false },
    },
    isSubmittingFeedback: false,
    isCheckingForUpdatesFromMenu: false,
    setFeedbackModalType: field("feedbackModalType"),
    setKeptFeedbackDraft: field("keptFeedbackDraft"),
    setIsSubmittingFeedback: field("isSubmittingFeedback"),
    setIsCheckingForUpdatesFromMenu: field("isCheckingForUpdatesFromMenu"),
  };
};
