// The feedback dialog: closed, or open for feedback or for a bug report.

import type { StateCreator } from "zustand/vanilla";
import type { Setter } from "../../shared/slice";

export type FeedbackModalType = "feedback" | "bug";

export interface FeedbackSlice {
  feedbackModalType: FeedbackModalType | null;
  setFeedbackModalType: Setter<FeedbackModalType | null>;
}

export const createFeedbackSlice: StateCreator<FeedbackSlice, [], [], FeedbackSlice> = (set) => ({
  feedbackModalType: null,
  setFeedbackModalType: (type) => set({ feedbackModalType: type }),
});
