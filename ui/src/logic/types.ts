// Records exchanged with the program.

export interface DeviceInfo {
  name: string;
  id: number;
  udid: string;
  connectionType: string;
  version: string;
}

export interface SigningRecord {
  udid: string;
  deviceName: string;
  appleId: string;
  signedAt: number;
  expiresAt: number;
  refreshDueAt: number;
}

export interface AppError {
  type: string;
  message: string;
}

export interface OperationEvent {
  updateType: string;
  stepId: string;
  extraDetails: AppError | null;
}

export interface LogRecord {
  level: number;
  message: string;
  target: string;
  timestamp: string;
}

export interface CertificateSummary {
  name: string | null;
  certificateId: string | null;
  serialNumber: string | null;
  machineName: string | null;
  machineId: string | null;
}

export interface AppIdRecord {
  name: string;
  appIdId: string;
  identifier: string;
  expirationDate: string | null;
}

export interface AppIdList {
  appIds: AppIdRecord[];
  maxQuantity: number;
  availableQuantity: number;
}

export interface PairingApp {
  name: string;
  bundleId: string;
  path: string;
}

export type DeviceListEntry = { Ok: DeviceInfo } | { Err: AppError };

/** A rejection is the {type, message} object, or a plain text (undecodable arguments, unknown command). */
export function as_app_error(reason: unknown): AppError | null {
  if (reason && typeof reason === "object" && "message" in reason) {
    const value = reason as { type?: unknown; message?: unknown };
    return { type: typeof value.type === "string" ? value.type : "", message: String(value.message ?? "") };
  }
  return null;
}

/** The text of a rejection, for toasts and the console. */
export function reason_text(reason: unknown): string {
  const error = as_app_error(reason);
  if (error) return error.message;
  if (reason instanceof Error) return reason.message;
  return typeof reason === "string" ? reason : JSON.stringify(reason);
}
