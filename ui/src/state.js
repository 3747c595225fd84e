// The page's state for the life of the page (a language change reloads it).

export const tabIds = ["dashboard", "pairing", "devices", "diagnostics", "settings", "logs"];

export const page = {
  lastServerStatus: null,
  lastSettingsResponse: null,
  lastDiagnostics: null,
  logEntries: [],
  lastReportedTab: "",
  pairingRefreshTimer: null,
  pendingConfirmation: null,
};
