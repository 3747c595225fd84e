// What the page shows for the server and discovery when their reads fail.
import { uiText } from "./locale.js";

export function placeholderServerStatus() {
  return {
    running: false,
    bindAddress: "0.0.0.0:8711",
    host: "127.0.0.1",
    port: 8711,
    manualPairingCode: "000000",
    pairingExpiresAt: Date.now(),
    pairingState: "expired",
    pairingPayloadText: "{}",
    trustedDeviceCount: 0,
    connectedClientCount: 0,
    hostNote: uiText("browserPreview"),
    errorMessage: null,
    portConflict: false,
  };
}

export function placeholderDiscoveryStatus() {
  return {
    enabled: false,
    state: "stopped",
    errorMessage: uiText("browserPreview"),
    service: {
      serviceName: "Kelvaro Desktop",
      serviceType: "_kelvaro._tcp.local.",
      host: "127.0.0.1",
      port: 8711,
      pairing: "disabled",
      platform: "unknown",
    },
  };
}
