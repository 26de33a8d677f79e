import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "../App";
import { read_preferences } from "../app/preferences";
import { setup_i18n } from "../i18n";
import type { DeviceInfo, SigningRecord } from "../logic/types";
import { dialog, invoke, listen } from "../shell";
import { whole_text } from "./whole-text";

vi.mock("../shell", () => ({
  invoke: vi.fn(),
  listen: vi.fn(),
  emit: vi.fn(() => Promise.resolve()),
  store: { load: vi.fn(() => Promise.resolve({})), set: vi.fn(() => Promise.resolve(null)), save: vi.fn(() => Promise.resolve(null)) },
  opener: { open_url: vi.fn(() => Promise.resolve(null)) },
  dialog: { open: vi.fn(), ask: vi.fn(() => Promise.resolve(false)) },
  updater: { check: vi.fn(() => Promise.resolve(null)) },
  process: { restart: vi.fn(() => Promise.resolve(null)) },
  app: { version: vi.fn(() => Promise.resolve("1.0.5")) },
}));

const NOW_S = 1_800_000_000;
const MIA: DeviceInfo = { name: "Mia", id: 1, udid: "u1", connectionType: "USB", version: "17.4" };
const DUE: SigningRecord = {
  udid: "u1",
  deviceName: "Mia",
  appleId: "me@example.com",
  signedAt: NOW_S - 432_000,
  expiresAt: NOW_S + 172_800,
  refreshDueAt: NOW_S,
};

// What the page sent, in order: invokes by name and listens by event.
let wire: string[];
let answers: Record<string, (args: Record<string, unknown>) => Promise<unknown>>;

beforeAll(async () => {
  await setup_i18n();
});

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW_S * 1000);
  wire = [];
  answers = {
    keyring_available: () => Promise.resolve(true),
    signing_records: () => Promise.resolve([DUE]),
    logged_in_as: () => Promise.resolve("me@example.com"),
    list_devices: () => Promise.resolve([{ Ok: MIA }]),
    has_stored_rppairing: () => Promise.resolve(true),
    set_selected_device: () => Promise.resolve(null),
    force_disable_keyring: () => Promise.resolve(null),
    refresh_palomire_operation: () => Promise.reject({ type: "anisette", message: "no anisette" }),
  };
  vi.mocked(invoke).mockImplementation(((command: string, args: Record<string, unknown> = {}) => {
    wire.push(command);
    return answers[command] ? answers[command](args) : Promise.reject(`Command ${command} not found`);
  }) as typeof invoke);
  vi.mocked(listen).mockImplementation(async (event: string) => {
    wire.push(`listen ${event}`);
    return () => void wire.push(`unlisten ${event}`);
  });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.mocked(invoke).mockReset();
  vi.mocked(listen).mockReset();
  vi.mocked(dialog.open).mockReset();
});

const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const runs = () => wire.filter((entry) => entry === "refresh_palomire_operation").length;

async function mount() {
  render(<App platform="linux" preferences={read_preferences({})} />);
  await advance(0);
}

describe("automatic refresh", () => {
  it("refreshes a due phone 15 s after the inputs settle, once an hour at most", async () => {
    await mount();
    expect(screen.getByText(whole_text("Mia · iOS 17.4"))).toBeTruthy();
    await advance(14_900);
    expect(runs()).toBe(0);
    await advance(100);
    expect(runs()).toBe(1);
    await advance(10);
    expect(screen.getByText(whole_text("Refreshing Palomire on Mia…"))).toBeTruthy();
    // The progress events are heard before the command is invoked.
    expect(wire.indexOf("listen operation_refresh_palomire")).toBeLessThan(wire.indexOf("refresh_palomire_operation"));
    expect(screen.getByText("Operation failed.")).toBeTruthy();

    // The failed run's window stays until dismissed; no check starts meanwhile.
    await advance(3_600_000);
    expect(runs()).toBe(1);
    fireEvent.click(screen.getByText("Dismiss"));
    await advance(0);
    // Dismissed an hour and a bit after the attempt: the next check 15 s later tries again.
    await advance(15_000);
    expect(runs()).toBe(2);
    fireEvent.click(screen.getByText("Dismiss"));
    await advance(0);
    // Within the hour nothing happens, neither 15 s later nor at the 10-minute checks.
    await advance(15_000 + 3 * 600_000);
    expect(runs()).toBe(2);
  });

  it("leaves a phone alone before its refresh is due", async () => {
    answers.signing_records = () => Promise.resolve([{ ...DUE, refreshDueAt: NOW_S + 1_000 }]);
    await mount();
    await advance(15_000);
    expect(runs()).toBe(0);
    // Due after 1000 s: the first 10-minute check is too early, the second one refreshes.
    await advance(600_000);
    expect(runs()).toBe(0);
    await advance(600_000);
    expect(runs()).toBe(1);
  });
});

describe("keyboard shortcuts and import", () => {
  it("asks for a session or a phone before opening tool windows", async () => {
    answers.logged_in_as = () => Promise.resolve(null);
    answers.list_devices = () => Promise.resolve([]);
    await mount();
    fireEvent.keyDown(window, { key: "C", ctrlKey: true, shiftKey: true });
    await advance(10);
    expect(screen.getByText("You must be logged in!")).toBeTruthy();
    fireEvent.keyDown(window, { key: "p", ctrlKey: true });
    await advance(10);
    expect(screen.getByText("You must select a device!")).toBeTruthy();
    expect(screen.queryByText("Manage Pairing File")).toBeNull();
    // The log viewer's shortcut belongs to the settings sheet.
    fireEvent.keyDown(window, { key: "l", ctrlKey: true });
    await advance(0);
    expect(screen.queryByRole("heading", { name: "Logs" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    fireEvent.keyDown(window, { key: "l", ctrlKey: true, shiftKey: true });
    await advance(0);
    expect(screen.queryByRole("heading", { name: "Logs" })).toBeNull();
    fireEvent.keyDown(window, { key: "L", ctrlKey: true });
    await advance(0);
    expect(screen.getByRole("heading", { name: "Logs" })).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    fireEvent.keyDown(window, { key: "Escape" });
    await advance(0);
    // Command is not the modifier on Linux.
    const listings = wire.filter((entry) => entry === "list_devices").length;
    fireEvent.keyDown(window, { key: "r", metaKey: true });
    await advance(0);
    expect(wire.filter((entry) => entry === "list_devices").length).toBe(listings);
    fireEvent.keyDown(window, { key: "r", ctrlKey: true });
    await advance(0);
    expect(wire.filter((entry) => entry === "list_devices").length).toBe(listings + 1);
  });

  it("opens the pairing-file window with a phone, and starts nothing when the file dialog is cancelled", async () => {
    answers.installed_pairing_apps = () => Promise.resolve([]);
    vi.mocked(dialog.open).mockResolvedValue(null);
    await mount();
    fireEvent.keyDown(window, { key: "p", ctrlKey: true });
    await advance(0);
    expect(screen.getByRole("heading", { name: "Manage Pairing File" })).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    fireEvent.click(screen.getByText("Install Palomire from a file…"));
    await advance(0);
    expect(vi.mocked(dialog.open).mock.calls[0][0]).toEqual([{ name: "IPA Files", extensions: ["ipa"] }]);
    expect(wire).not.toContain("sideload_operation");
    expect(wire).not.toContain("listen operation_sideload");
    expect(screen.getByRole("heading", { name: "Settings" })).toBeTruthy();
  });
});
