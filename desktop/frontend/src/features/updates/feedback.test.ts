import { describe, expect, it } from "vitest";
import { feedbackArgs, validateFeedback, type FeedbackDraft } from "./feedback";

const draft = (overrides: Partial<FeedbackDraft> = {}): FeedbackDraft => ({
  summary: "Crash",
  description: "It crashed",
  reporterName: "",
  reporterEmail: "",
  shareContext: false,
  ...overrides,
});
const context = { appVersion: "0.6.2", os: "linux", userAgent: "UA" };

describe("feedback form", () => {
  it.each([
    { name: "a valid report", draft: draft(), errors: { summary: null, description: null, email: null } },
    {
      name: "a blank summary",
      draft: draft({ summary: "   " }),
      errors: { summary: "Summary is required.", description: null, email: null },
    },
    {
      name: "an over-long summary",
      draft: draft({ summary: "s".repeat(256) }),
      errors: { summary: "Summary must be at most 255 characters.", description: null, email: null },
    },
    {
      name: "an over-long description",
      draft: draft({ description: "d".repeat(10_001) }),
      errors: { summary: null, description: "Description must be at most 10000 characters.", email: null },
    },
    { name: "an e-mail of blanks", draft: draft({ reporterEmail: "  " }), errors: { summary: null, description: null, email: null } },
    {
      name: "a malformed e-mail",
      draft: draft({ reporterEmail: "ada@example" }),
      errors: { summary: null, description: null, email: "Enter a valid email address, or leave it blank." },
    },
    {
      name: "an over-long e-mail",
      draft: draft({ reporterEmail: `${"a".repeat(250)}@b.co` }),
      errors: { summary: null, description: null, email: "Email must be at most 254 characters." },
    },
  ])("checks $name", ({ draft: d, errors }) => {
    expect(validateFeedback(d)).toEqual(errors);
  });

  it.each([
    {
      name: "feedback never sends context",
      draft: draft({ shareContext: true }),
      type: "feedback" as const,
      args: { summary: "Crash", description: "It crashed", type: "feedback" },
    },
    {
      name: "a bug without sharing",
      draft: draft(),
      type: "bug" as const,
      args: { summary: "Crash", description: "It crashed", type: "bug" },
    },
    {
      name: "a bug with sharing and a name alone",
      draft: draft({ shareContext: true, reporterName: " Ada ", summary: " Crash " }),
      type: "bug" as const,
      args: { summary: "Crash", description: "It crashed", type: "bug", context, reporter: { name: "Ada" } },
    },
  ])("sends $name", ({ draft: d, type, args }) => {
    expect(feedbackArgs(d, type, context)).toEqual(args);
  });
});
