import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { PreferencesProvider, read_preferences } from "../app/preferences";
import { setup_i18n } from "../i18n";
import type { DeviceInfo } from "../logic/types";
import { invoke } from "../shell";
import { DevicePanel } from "./DevicePanel";
import { ErrorWindowProvider } from "./ErrorWindow";
import { whole_text } from "./whole-text";

vi.mock("../shell", () => ({
  invoke: vi.fn(),
  listen: vi.fn(() => Promise.resolve(() => {})),
  emit: vi.fn(() => Promise.resolve()),
  store: { load: vi.fn(() => Promise.resolve({})), set: vi.fn(() => Promise.resolve(null)), save: vi.fn(() => Promise.resolve(null)) },
  opener: { open_url: vi.fn(() => Promise.resolve(null)) },
}));

const MIA: DeviceInfo = { name: "Mia", id: 1, udid: "u1", connectionType: "USB", version: "17.4" };
const WORK: DeviceInfo = { name: "Work", id: 2, udid: "u2", connectionType: "Network", version: "18.0" };

interface Deferred {
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

let selections: Deferred[];
let answers: Record<string, (args: Record<string, unknown>) => Promise<unknown>>;

beforeAll(async () => {
  await setup_i18n();
});

beforeEach(() => {
  vi.useFakeTimers();
  selections = [];
  answers = {
    list_devices: () => Promise.resolve([{ Ok: MIA }, { Ok: WORK }]),
    has_stored_rppairing: () => Promise.resolve(false),
    cancel_pairing: () => Promise.resolve(null),
    set_selected_device: () => new Promise((resolve, reject) => selections.push({ resolve, reject })),
  };
  vi.mocked(invoke).mockImplementation(((command: string, args: Record<string, unknown> = {}) =>
    answers[command] ? answers[command](args) : Promise.reject(`Command ${command} not found`)) as typeof invoke);
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.mocked(invoke).mockReset();
});

async function mount(selected: DeviceInfo | null = null) {
  const onSelected = vi.fn();
  render(
    <PreferencesProvider initial={read_preferences({})}>
      <ErrorWindowProvider>
        <DevicePanel selected={selected} onSelected={onSelected} provideRefresh={() => {}} />
      </ErrorWindowProvider>
    </PreferencesProvider>,
  );
  await act(async () => {});
  return onSelected;
}

const advance = (ms: number) => act(async () => void vi.advanceTimersByTime(ms));
const calls = (command: string) =>
  vi.mocked(invoke).mock.calls.filter(([name]) => name === command).map(([, args]) => args ?? {});

describe("device selection", () => {
  it("never shows the pairing notice for a selection answered within 100 ms", async () => {
    const onSelected = await mount();
    fireEvent.click(screen.getByText("Mia"));
    await advance(99);
    expect(screen.queryByText(whole_text("Pairing with Mia..."))).toBeNull();
    await act(async () => selections[0].resolve(null));
    await advance(200);
    expect(screen.queryByText(whole_text("Pairing with Mia..."))).toBeNull();
    expect(onSelected).toHaveBeenCalledWith(MIA);
  });

  it("shows the notice for a slow selection; cancelling it reports no error", async () => {
    const onSelected = await mount();
    fireEvent.click(screen.getByText("Mia"));
    await advance(100);
    expect(screen.getByText(whole_text("Pairing with Mia..."))).toBeTruthy();
    fireEvent.click(screen.getByText("Cancel"));
    expect(calls("cancel_pairing")).toHaveLength(1);
    await act(async () => selections[0].reject({ type: "canceled", message: "Pairing canceled" }));
    expect(screen.queryByText(whole_text("Pairing with Mia..."))).toBeNull();
    expect(screen.queryByText(/An Error Occured/)).toBeNull();
    expect(onSelected).not.toHaveBeenCalled();
  });

  it("applies only the newest selection's result", async () => {
    const onSelected = await mount();
    fireEvent.click(screen.getByText("Mia"));
    await advance(150);
    fireEvent.click(screen.getByText("Cancel"));
    fireEvent.click(screen.getByText("Work"));
    await act(async () => selections[1].resolve(null));
    await act(async () => selections[0].resolve(null));
    expect(onSelected.mock.calls).toEqual([[WORK]]);
  });
});

describe("device listing", () => {
  it("lists the good entries, reports a failed one, clears a vanished selection and picks a stored pairing", async () => {
    answers.list_devices = () =>
      Promise.resolve([{ Ok: MIA }, { Err: { type: "device_coms", message: "Failed to read DeviceName" } }, { Ok: WORK }]);
    answers.has_stored_rppairing = (args) => Promise.resolve((args.device as DeviceInfo).id === WORK.id);
    const gone: DeviceInfo = { ...MIA, id: 77 };
    await mount(gone);
    expect(screen.getByText("Mia")).toBeTruthy();
    expect(screen.getByText(whole_text("An Error Occured: Unable to load devices"))).toBeTruthy();
    expect(calls("set_selected_device")).toEqual([{ device: null }, { device: WORK }]);
  });

  it("counts no phone as paired when one pairing check fails", async () => {
    answers.has_stored_rppairing = (args) =>
      (args.device as DeviceInfo).id === MIA.id ? Promise.reject({ type: "misc", message: "x" }) : Promise.resolve(true);
    await mount();
    expect(calls("set_selected_device")).toEqual([]);
  });
});
