import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { getAppState } from "../../store/appStore";
import { MockBridge } from "../../testing/mockBridge";
import { defaultAppSettings, mockAppVersion } from "../../testing/scenarios";
import type { AppSettings } from "../../ipc/settingsWire";
import { FeedbackDialog } from "./FeedbackDialog";

let bridge: MockBridge;
let stored: AppSettings;
let outcome = { ok: true, kind: "success", message: "Thanks! Your report has been submitted." };

beforeEach(() => {
  stored = defaultAppSettings();
  outcome = { ok: true, kind: "success", message: "Thanks! Your report has been submitted." };
  bridge = new MockBridge({
    "plugin:app|version": () => mockAppVersion,
    submit_feedback: () => outcome,
    settings_get: () => structuredClone(stored),
    settings_set: (a) => {
      stored = a.settings as AppSettings;
      return null;
    },
  }).install();
  render(<FeedbackDialog />);
});

const type = (testId: string, value: string) => fireEvent.change(screen.getByTestId(testId), { target: { value } });

describe("feedback dialog", () => {
  it("refuses a blank summary without sending anything", async () => {
    act(() => getAppState().setFeedbackModalType("feedback"));
    type("feedback-summary", "   ");
    fireEvent.click(await screen.findByTestId("feedback-submit"));
    expect(screen.getByTestId("feedback-error-summary")).toHaveTextContent("Summary is required.");
    expect(bridge.callsOf("submit_feedback")).toEqual([]);
  });

  it("keeps the dialog and its text on a rate-limited answer", async () => {
    outcome = { ok: false, kind: "rate_limited", message: "Too many reports sent recently. Please wait a moment and try again." };
    act(() => getAppState().setFeedbackModalType("bug"));
    type("feedback-summary", "Crash");
    type("feedback-description", "Steps");
    fireEvent.click(screen.getByTestId("feedback-submit"));
    await waitFor(() => expect(getAppState().alert).toEqual({ status: "warning", message: outcome.message }));
    expect(getAppState().feedbackModalType).toBe("bug");
    expect(screen.getByTestId("feedback-summary")).toHaveValue("Crash");
    expect(bridge.callsOf("submit_feedback")[0].args).toEqual({ summary: "Crash", description: "Steps", type: "bug" });
  });

  it("saves the reporter after a success and starts the next report empty with the saved name", async () => {
    act(() => getAppState().setFeedbackModalType("feedback"));
    type("feedback-summary", "Idea");
    type("feedback-description", "More colours");
    type("feedback-name", " Ada ");
    fireEvent.click(screen.getByTestId("feedback-submit"));
    await waitFor(() => expect(getAppState().feedbackModalType).toBeNull());
    expect(stored.reporterName).toBe("Ada");
    expect("reporterEmail" in stored).toBe(false);
    expect(getAppState().alert?.status).toBe("success");
    act(() => getAppState().setFeedbackModalType("feedback"));
    expect(await screen.findByTestId("feedback-summary")).toHaveValue("");
    expect(screen.getByTestId("feedback-name")).toHaveValue("Ada");
  });
});
