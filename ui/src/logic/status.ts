import type { DeviceInfo, SigningRecord } from "./types";

const DAY_MS = 86_400_000;
export const RING_RADIUS = 34;
export const RING_CIRCUMFERENCE = 2 * Math.PI * RING_RADIUS;

export function days_left(expires_at: number, now_ms: number): number {
  return Math.max(0, Math.ceil((expires_at * 1000 - now_ms) / DAY_MS));
}

export interface Ring {
  circumference: number;
  offset: number;
  warning: boolean;
}

export function ring(days: number): Ring {
  return {
    circumference: RING_CIRCUMFERENCE,
    offset: RING_CIRCUMFERENCE * (1 - Math.min(1, days / 7)),
    warning: days <= 2,
  };
}

/** The record the top card shows: the selected phone's own, or without a phone the latest signing. */
export function record_to_show(records: SigningRecord[], device: DeviceInfo | null): SigningRecord | null {
  if (device) return records.find((record) => record.udid === device.udid) ?? null;
  let latest: SigningRecord | null = null;
  for (const record of records) if (!latest || record.signedAt > latest.signedAt) latest = record;
  return latest;
}

/** Short weekday, short month and day number in the user's locale. */
export function short_date(seconds: number, locale?: string): string {
  return new Date(seconds * 1000).toLocaleDateString(locale, { weekday: "short", month: "short", day: "numeric" });
}
