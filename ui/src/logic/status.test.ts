import { describe, expect, it } from "vitest";
import { days_left, record_to_show, ring, RING_CIRCUMFERENCE } from "./status";
import type { DeviceInfo, SigningRecord } from "./types";

const DAY = 86_400;
const NOW_S = 1_800_000_000;

function record(udid: string, signedAt: number): SigningRecord {
  return { udid, deviceName: `phone ${udid}`, appleId: "a@b.c", signedAt, expiresAt: signedAt + 7 * DAY, refreshDueAt: signedAt + 5 * DAY };
}

const phone: DeviceInfo = { name: "Mia", id: 3, udid: "u2", connectionType: "USB", version: "17.4" };

describe("days left and the ring", () => {
  it.each([
    { name: "expired a day ago", expires: NOW_S - DAY, days: 0 },
    { name: "expires right now", expires: NOW_S, days: 0 },
    { name: "one second left", expires: NOW_S + 1, days: 1 },
    { name: "exactly two days", expires: NOW_S + 2 * DAY, days: 2 },
    { name: "two days and a second", expires: NOW_S + 2 * DAY + 1, days: 3 },
    { name: "ten days", expires: NOW_S + 10 * DAY, days: 10 },
  ])("$name", ({ expires, days }) => {
    expect(days_left(expires, NOW_S * 1000)).toBe(days);
  });

  it("is empty and warns at 0 days, full from 7 days, warns up to 2", () => {
    expect(ring(0)).toEqual({ circumference: RING_CIRCUMFERENCE, offset: RING_CIRCUMFERENCE, warning: true });
    expect(ring(7).offset).toBe(0);
    expect(ring(12).offset).toBe(0);
    expect(ring(2).warning).toBe(true);
    expect(ring(3).warning).toBe(false);
    expect(ring(3).offset).toBeCloseTo(RING_CIRCUMFERENCE * (4 / 7));
    expect(RING_CIRCUMFERENCE).toBeCloseTo(2 * Math.PI * 34);
  });
});

describe("card choice", () => {
  const records = [record("u1", 100), record("u3", 300), record("u4", 200)];

  it("shows the selected phone's own record, or none, never another phone's", () => {
    expect(record_to_show(records, phone)).toBeNull();
    expect(record_to_show([...records, record("u2", 50)], phone)?.udid).toBe("u2");
  });

  it("shows the latest signing without a selected phone", () => {
    expect(record_to_show(records, null)?.udid).toBe("u3");
    expect(record_to_show([], null)).toBeNull();
  });
});
