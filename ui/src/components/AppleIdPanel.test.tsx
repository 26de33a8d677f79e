import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { PreferencesProvider, read_preferences } from "../app/preferences";
import { setup_i18n } from "../i18n";
import { invoke, store } from "../shell";
import { AppleIdPanel } from "./AppleIdPanel";
import { ErrorWindowProvider } from "./ErrorWindow";

vi.mock("../shell", () => ({
  invoke: vi.fn(),
  listen: vi.fn(() => Promise.resolve(() => {})),
  emit: vi.fn(() => Promise.resolve()),
  store: { load: vi.fn(), set: vi.fn(() => Promise.resolve(null)), save: vi.fn(() => Promise.resolve(null)) },
  opener: { open_url: vi.fn(() => Promise.resolve(null)) },
}));

beforeAll(async () => {
  await setup_i18n();
});

afterEach(() => {
  cleanup();
  vi.mocked(invoke).mockReset();
});

const calls = (command: string) =>
  vi.mocked(invoke).mock.calls.filter(([name]) => name === command).map(([, args]) => args ?? {});
const settle = () => act(async () => void (await new Promise((resolve) => setTimeout(resolve, 0))));

describe("automatic sign-in", () => {
  it("signs in with the first saved e-mail once, and not again after a sign-out", async () => {
    let account: string | null = null;
    vi.mocked(store.load).mockResolvedValue({ ids: ["first@example.com", "second@example.com"] });
    vi.mocked(invoke).mockImplementation(((command: string, args: Record<string, unknown> = {}) => {
      if (command === "logged_in_as") return Promise.resolve(account);
      if (command === "login_stored") {
        account = args.email as string;
        return Promise.resolve(null);
      }
      if (command === "invalidate_account") {
        account = null;
        return Promise.resolve(null);
      }
      return Promise.reject(`Command ${command} not found`);
    }) as typeof invoke);
    const onLoggedIn = vi.fn();
    render(
      <PreferencesProvider initial={read_preferences({ "anisetteServer3-1": "ani.example.org" })}>
        <ErrorWindowProvider>
          <AppleIdPanel noKeyring={false} onLoggedIn={onLoggedIn} />
        </ErrorWindowProvider>
      </PreferencesProvider>,
    );
    for (let round = 0; round < 5; round++) await settle();
    expect(calls("login_stored")).toEqual([{ email: "first@example.com", anisetteServer: "ani.example.org" }]);
    expect(onLoggedIn).toHaveBeenLastCalledWith("first@example.com");

    fireEvent.click(screen.getByText("Sign Out"));
    for (let round = 0; round < 5; round++) await settle();
    expect(onLoggedIn).toHaveBeenLastCalledWith(null);
    expect(calls("login_stored")).toHaveLength(1);
    // Saved e-mails offer their own sign-in while nobody is signed in.
    expect(screen.getAllByText("Sign in")).toHaveLength(2);
  });
});
