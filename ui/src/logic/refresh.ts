import type { DeviceInfo, SigningRecord } from "./types";

export const FIRST_CHECK_MS = 15_000;
export const CHECK_INTERVAL_MS = 600_000;
export const RETRY_AFTER_MS = 3_600_000;

export interface RefreshInputs {
  operation_running: boolean;
  logged_in: boolean;
  device: DeviceInfo | null;
  records: SigningRecord[];
  now_ms: number;
  last_attempts: Map<string, number>;
}

/** The record to refresh now, or null when the automatic refresh has nothing to do. */
export function due_refresh(inputs: RefreshInputs): SigningRecord | null {
  const { device } = inputs;
  if (inputs.operation_running || !inputs.logged_in || !device) return null;
  const record = inputs.records.find((candidate) => candidate.udid === device.udid);
  if (!record) return null;
  if (inputs.now_ms < record.refreshDueAt * 1000) return null;
  const last = inputs.last_attempts.get(device.udid);
  if (last !== undefined && inputs.now_ms - last < RETRY_AFTER_MS) return null;
  return record;
}
