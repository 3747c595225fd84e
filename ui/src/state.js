// The page's state for the life of the page (a language change reloads it).

export const tabIds = ["dashboard", "pairing", "devices", "diagnostics", "settings", "logs"];

export const page = {
  lastServerStatus: null,
  lastSettingsResponse: null,
  // Set once a settings read has answered, with the settings or a failure:
  // until then the mode is not known (see chooseTab).
  settingsReadAnswered: false,
  lastDiagnostics: null,
  logEntries: [],
  lastReportedTab: "",
  // Set once a person (a tab click or key, or the tray's open-tab event) has
  // chosen a tab the page accepts; the remembered tab then no longer applies
  // at start.
  tabChosen: false,
  // Counts the page's settings changes; a read begun before the latest one
  // is not shown.
  settingsGeneration: 0,
  pairingRefreshTimer: null,
  pendingConfirmation: null,
};
