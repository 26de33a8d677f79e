import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import type { ReactNode } from "react";
import { Toaster } from "sonner";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { ANISETTE_PRESETS } from "../app/anisette";
import { PreferencesProvider, read_preferences, stored_keys } from "../app/preferences";
import i18n, { setup_i18n } from "../i18n";
import { invoke, store } from "../shell";
import { ConfirmProvider } from "./Confirm";
import { ErrorWindowProvider } from "./ErrorWindow";
import { SettingsPanel } from "./SettingsPanel";
import { AppIdsWindow, PairingWindow } from "./ToolWindows";
import { whole_text } from "./whole-text";

vi.mock("../shell", () => ({
  invoke: vi.fn(),
  listen: vi.fn(() => Promise.resolve(() => {})),
  emit: vi.fn(() => Promise.resolve()),
  store: { load: vi.fn(() => Promise.resolve({})), set: vi.fn(() => Promise.resolve(null)), save: vi.fn(() => Promise.resolve(null)) },
  opener: { open_url: vi.fn(() => Promise.resolve(null)) },
}));

beforeAll(async () => {
  await setup_i18n();
});

afterEach(() => {
  cleanup();
  vi.mocked(invoke).mockReset();
  vi.mocked(store.set).mockClear();
});

function answer(table: Record<string, (args: Record<string, unknown>) => Promise<unknown>>) {
  vi.mocked(invoke).mockImplementation(((command: string, args: Record<string, unknown> = {}) =>
    table[command] ? table[command](args) : Promise.reject(`Command ${command} not found`)) as typeof invoke);
}

const calls = (command: string) =>
  vi.mocked(invoke).mock.calls.filter(([name]) => name === command).map(([, args]) => args ?? {});
const settle = () => act(async () => void (await new Promise((resolve) => setTimeout(resolve, 0))));

async function mount(node: ReactNode, stored: Record<string, unknown> = {}) {
  render(
    <PreferencesProvider initial={read_preferences(stored)} initialStored={stored_keys(stored)}>
      <ErrorWindowProvider>
        <ConfirmProvider>{node}</ConfirmProvider>
      </ErrorWindowProvider>
      <Toaster />
    </PreferencesProvider>,
  );
  for (let round = 0; round < 3; round++) await settle();
}

const panel = (device = null) => (
  <SettingsPanel device={device} onDeviceCleared={() => {}} onKeyringChanged={() => {}} onViewLogs={() => {}} />
);

describe("settings panel", () => {
  it("keeps the detected language unless the user chose one", async () => {
    answer({ force_disable_keyring: () => Promise.resolve(null) });
    await act(() => i18n.changeLanguage("fr"));
    await mount(panel());
    // No stored choice: the default "en" is not applied and the list shows the language in use.
    expect(i18n.language).toBe("fr");
    expect(screen.getByRole("button", { name: /Français/ })).toBeTruthy();
    cleanup();
    await mount(panel(), { lang: "de" });
    expect(i18n.language).toBe("de");
    expect(document.documentElement.lang).toBe("de");
    cleanup();
    await act(() => i18n.changeLanguage("en"));
  });

  it("shows a missing anisette state as a success, not as an error", async () => {
    answer({ force_disable_keyring: () => Promise.resolve(null), reset_anisette_state: () => Promise.resolve(false) });
    await mount(panel());
    fireEvent.click(screen.getByText("Reset Anisette State"));
    fireEvent.click(screen.getByText("Confirm"));
    await settle();
    expect(await screen.findByText("No anisette state to reset")).toBeTruthy();
    expect(screen.queryByText(/An Error Occured/)).toBeNull();
  });

  it("asks nothing when deleting the stored pairing without a phone", async () => {
    answer({ force_disable_keyring: () => Promise.resolve(null) });
    await mount(panel());
    fireEvent.click(screen.getByText("Delete Stored Pairing"));
    expect(await screen.findByText("You must select a device!")).toBeTruthy();
    expect(screen.queryByText("Confirm")).toBeNull();
    expect(calls("delete_stored_rppairing")).toEqual([]);
  });

  it("stores every typed custom anisette text, and the first preset when going back", async () => {
    answer({ force_disable_keyring: () => Promise.resolve(null) });
    await mount(panel());
    fireEvent.click(screen.getByText("Use custom Anisette server"));
    const field = screen.getByPlaceholderText("Custom Anisette Server");
    fireEvent.change(field, { target: { value: "a" } });
    fireEvent.change(field, { target: { value: "an" } });
    fireEvent.click(screen.getByText("Back to preset servers"));
    const written = vi.mocked(store.set).mock.calls.filter(([, key]) => key === "anisetteServer3-1").map(([, , value]) => value);
    expect(written).toEqual(["ani.example.com", "a", "an", ANISETTE_PRESETS[0].value]);
  });
});

describe("tool windows", () => {
  it("places into the apps in order and stops at the first failure", async () => {
    const apps = ["one", "two", "three"].map((name) => ({ name, bundleId: `com.example.${name}`, path: `/apps/${name}` }));
    answer({
      installed_pairing_apps: () => Promise.resolve(apps),
      place_pairing_cmd: (args) =>
        args.bundleId === "com.example.two" ? Promise.reject({ type: "house_arrest", message: "refused" }) : Promise.resolve(null),
    });
    await mount(<PairingWindow onClose={() => {}} />);
    fireEvent.click(screen.getByText("Place In All Apps"));
    for (let round = 0; round < 3; round++) await settle();
    expect(calls("place_pairing_cmd").map((args) => args.bundleId)).toEqual(["com.example.one", "com.example.two"]);
    expect(screen.getByText(whole_text("An Error Occured: Failed to place pairing"))).toBeTruthy();
  });

  it("has no delete column unless App ID deletion is allowed", async () => {
    answer({
      list_app_ids: () =>
        Promise.resolve({
          appIds: [{ name: "Mine", appIdId: "A1", identifier: "com.example.mine", expirationDate: null }],
          maxQuantity: 10,
          availableQuantity: 9,
        }),
    });
    await mount(<AppIdsWindow onClose={() => {}} />);
    expect(screen.getByText(whole_text("9/10 IDs Available"))).toBeTruthy();
    expect(screen.getByText("Never")).toBeTruthy();
    expect(screen.queryByText("Delete")).toBeNull();
  });
});
