import i18next from "i18next";
import { beforeAll, describe, expect, it } from "vitest";
import en from "../i18n/locales/en";
import { anisette_server_url, filter_suggestions, suggestion_keys, suggestion_parts, summary } from "./errors";
import type { Platform } from "./platform";

const i18n = i18next.createInstance();

beforeAll(async () => {
  await i18n.init({ lng: "en", resources: { en: { translation: en } }, interpolation: { escapeValue: false } });
});

function suggestions(kind: string, platform: Platform, server = "ani.example.org"): string[] {
  const anisetteServerUrl = anisette_server_url(server);
  const groups = suggestion_keys(kind).map((key) => i18n.t(key, { returnObjects: true, anisetteServerUrl }) as unknown as unknown[]);
  return filter_suggestions(groups, platform);
}

describe("summary", () => {
  it.each([
    { name: "two marked lines", message: " ● Failed to fetch URL Bag\n ● connection refused", summary: "connection refused" },
    { name: "tree marks before the marker stay", message: "● outer\n├─ ● middle\n   └─ ●   inner cause  ", summary: "└─ inner cause" },
    { name: "no marker", message: "\n\nplain failure", summary: null },
    { name: "only the first marker of a line goes", message: "● a ● b", summary: "a ● b" },
  ])("$name", ({ message, summary: expected }) => {
    expect(summary(message)).toBe(expected);
  });
});

describe("suggestions", () => {
  it("lists the Windows items of usbmuxd on Windows and the Linux one on Linux, then device and trust", () => {
    const device_and_trust = [...en.error.suggestions.device_coms, ...en.error.suggestions.trust];
    const windows = suggestions("usbmuxd", "windows");
    expect(windows).toHaveLength(2 + device_and_trust.length);
    expect(windows[0]).toBe("Ensure you have ((link:https://www.apple.com/itunes/download/:iTunes)) installed and check that it can detect your device.");
    expect(windows[1]).toMatch(/^Uninstall iTunes/);
    expect(windows.slice(2)).toEqual(device_and_trust);
    expect(suggestions("usbmuxd", "linux")).toEqual(["Make sure usbmuxd is installed and running.", ...device_and_trust]);
    expect(suggestions("usbmuxd", "mac")).toEqual(device_and_trust);
  });

  it("drops the iOS tag of the house-arrest item", () => {
    expect(suggestions("house_arrest", "linux")[0]).toBe(
      "Ensure your device is not on a developer beta of iOS 26.3, as it has a bug with house arrest",
    );
  });

  it("lists keyring, administrator and file-system items once each for storage", () => {
    expect(suggestions("storage", "windows")).toEqual([
      ...en.error.suggestions.keyring,
      ...en.error.suggestions.admin,
      ...en.error.suggestions.filesystem,
    ]);
  });

  it("joins the groups of several failures without repeating an item", () => {
    const groups = ["device_coms", "usbmuxd"].flatMap((kind) =>
      suggestion_keys(kind).map((key) => i18n.t(key, { returnObjects: true }) as unknown as unknown[]),
    );
    expect(filter_suggestions(groups, "linux")).toEqual([
      ...en.error.suggestions.device_coms,
      ...en.error.suggestions.trust,
      "Make sure usbmuxd is installed and running.",
    ]);
  });

  it("has none for developer, canceled, operation_update and unknown kinds", () => {
    for (const kind of ["developer", "canceled", "operation_update", "toString", "nope"]) expect(suggestions(kind, "linux")).toEqual([]);
  });

  it("links the anisette server with https:// unless it has a scheme", () => {
    expect(suggestions("anisette", "linux", "ani.example.org")[2]).toBe("Make sure you can access ((link:https://ani.example.org)) in a browser.");
    expect(suggestions("anisette", "linux", "http://10.0.0.2")[2]).toBe("Make sure you can access ((link:http://10.0.0.2)) in a browser.");
  });

  it("filters items by platform tag, drops malformed tags and non-texts, removes duplicates", () => {
    const groups = [["[platform::linux]a", "[platform::linuxb", 7, "b"], ["b", " [ios::1]c [ios::2] "]];
    expect(filter_suggestions(groups, "linux")).toEqual(["a", "b", "c"]);
    expect(filter_suggestions(groups, "windows")).toEqual(["b", "c"]);
  });
});

describe("link markup", () => {
  it.each([
    { name: "target as text", text: "Visit ((link::https://iforgot.apple.com)) now", parts: [
      { kind: "text", text: "Visit " }, { kind: "link", url: "https://iforgot.apple.com", text: "https://iforgot.apple.com" }, { kind: "text", text: " now" },
    ] },
    { name: "url with a text part", text: "((link:https://www.apple.com/itunes/download/:iTunes))", parts: [
      { kind: "link", url: "https://www.apple.com/itunes/download/", text: "iTunes" },
    ] },
    { name: "plain url", text: "((link:https://ani.example.org))", parts: [
      { kind: "link", url: "https://ani.example.org", text: "https://ani.example.org" },
    ] },
    { name: "no scheme before the last colon", text: "((link:host:label))", parts: [{ kind: "link", url: "host:label", text: "host:label" }] },
    { name: "empty value", text: "a ((link:)) b", parts: [
      { kind: "text", text: "a " }, { kind: "text", text: "((link:))" }, { kind: "text", text: " b" },
    ] },
  ])("$name", ({ text, parts }) => {
    expect(suggestion_parts(text)).toEqual(parts);
  });
});
