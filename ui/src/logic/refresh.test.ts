import { describe, expect, it } from "vitest";
import { due_refresh, RETRY_AFTER_MS, type RefreshInputs } from "./refresh";

const DUE_S = 1_800_000_000;
const phone = { name: "Mia", id: 1, udid: "u1", connectionType: "USB", version: "18.0" };
const record = { udid: "u1", deviceName: "Mia", appleId: "a@b.c", signedAt: DUE_S - 432_000, expiresAt: DUE_S + 172_800, refreshDueAt: DUE_S };

function inputs(change: Partial<RefreshInputs>): RefreshInputs {
  return { operation_running: false, logged_in: true, device: phone, records: [record], now_ms: DUE_S * 1000, last_attempts: new Map(), ...change };
}

describe("automatic refresh", () => {
  it.each([
    { name: "due", change: {}, due: true },
    { name: "an operation window is open", change: { operation_running: true }, due: false },
    { name: "nobody signed in", change: { logged_in: false }, due: false },
    { name: "no phone selected", change: { device: null }, due: false },
    { name: "the phone has no record", change: { device: { ...phone, udid: "u9" } }, due: false },
    { name: "a millisecond before it is due", change: { now_ms: DUE_S * 1000 - 1 }, due: false },
    { name: "tried 59 minutes ago", change: { last_attempts: new Map([["u1", DUE_S * 1000 - RETRY_AFTER_MS + 60_000]]) }, due: false },
    { name: "tried an hour ago", change: { last_attempts: new Map([["u1", DUE_S * 1000 - RETRY_AFTER_MS]]) }, due: true },
    { name: "another phone was tried just now", change: { last_attempts: new Map([["u2", DUE_S * 1000]]) }, due: true },
  ] as { name: string; change: Partial<RefreshInputs>; due: boolean }[])("$name", ({ change, due }) => {
    expect(due_refresh(inputs(change)) !== null).toBe(due);
  });
});
