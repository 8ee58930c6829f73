// The page's one alert banner: its record and the slice that holds it.

import type { StateCreator } from "zustand/vanilla";
import { fieldSetter, type Setter } from "./slice";

export type AlertStatus = "success" | "error" | "warning" | "info";

export interface AppAlert {
  message: string;
  status: AlertStatus;
  infinite?: boolean;
  onClick?: () => void;
}

export interface AlertSlice {
  alert: AppAlert | null;
  setAlert: Setter<AppAlert | null>;
  setErrorMessageAndTitle: (title: string, message: string) => void;
}

export const createAlertSlice: StateCreator<AlertSlice, [], [], AlertSlice> = (set) => ({
  alert: null,
  setAlert: fieldSetter<AlertSlice>(set)("alert"),
  setErrorMessageAndTitle: (title, message) =>
    set({ alert: { status: "error", message: message === "" ? title : `${title}: ${message}` } }),
});
