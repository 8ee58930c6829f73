import { describe, expect, it } from "vitest";
import { getAppState } from "../store/appStore";

describe("small rules", () => {
  it.each([
    { title: "Failed to save settings", message: "disk full", want: "Failed to save settings: disk full" },
    { title: "Failed to start shell", message: "", want: "Failed to start shell" },
  ])("setErrorMessageAndTitle($title, $message)", ({ title, message, want }) => {
    getAppState().setErrorMessageAndTitle(title, message);
    expect(getAppState().alert).toEqual({ status: "error", message: want });
  });
});
