import type { Platform } from "./platform";

export function strip_leading_newlines(text: string): string {
  return text.replace(/^[\r\n]+/, "");
}

/** The innermost cause of a report text: the last line carrying "●", without its marker. */
export function summary(message: string): string | null {
  const marked = message.split("\n").filter((line) => line.includes("●"));
  if (marked.length === 0) return null;
  const last = marked[marked.length - 1];
  const at = last.indexOf("●");
  return (last.slice(0, at) + last.slice(at + 1).replace(/^\s+/, "")).trim();
}

/** What "Copy to clipboard" puts on the clipboard. */
export function fenced(text: string): string {
  return "```\n" + text + "\n```";
}

export const SUGGESTION_GROUPS: Record<string, string[]> = {
  max_apps: ["max_apps"],
  not_enough_app_ids: ["not_enough_app_ids"],
  device_coms: ["device_coms", "trust"],
  underage: ["underage"],
  account_locked: ["account_locked"],
  developer: [],
  auth: ["auth"],
  download: ["download"],
  house_arrest: ["house_arrest", "trust", "device_coms"],
  remote_pairing: ["trust", "pairing"],
  lockdown_pairing: ["trust", "pairing"],
  canceled: [],
  operation_update: [],
  device_coms_with_message: ["device_coms", "trust"],
  usbmuxd: ["usbmuxd", "device_coms", "trust"],
  not_logged_in: ["not_logged_in"],
  no_device_selected: ["no_device_selected"],
  anisette: ["anisette"],
  keyring: ["keyring", "admin"],
  keyring_with_message: ["keyring", "admin"],
  storage: ["keyring", "admin", "filesystem"],
  misc: ["misc"],
  filesystem: ["filesystem", "admin"],
};

export function suggestion_keys(kind: string): string[] {
  const groups = Object.prototype.hasOwnProperty.call(SUGGESTION_GROUPS, kind) ? SUGGESTION_GROUPS[kind] : [];
  return groups.map((group) => `error.suggestions.${group}`);
}

export function anisette_server_url(server: string): string {
  return server.startsWith("http://") || server.startsWith("https://") ? server : "https://" + server;
}

const PLATFORM_TAG = "[platform::";

/** Keeps the items meant for this platform, without their tags; duplicates keep the first one. */
export function filter_suggestions(groups: unknown[][], platform: Platform): string[] {
  const result: string[] = [];
  for (const items of groups) {
    for (const item of items) {
      if (typeof item !== "string") continue;
      let text = item;
      if (text.startsWith(PLATFORM_TAG)) {
        const end = text.indexOf("]");
        if (end === -1) continue;
        if (text.slice(PLATFORM_TAG.length, end) !== platform) continue;
        text = text.slice(end + 1);
      }
      text = text.replace(/\[ios::[^\]]*\]/g, "").trim();
      if (!result.includes(text)) result.push(text);
    }
  }
  return result;
}

export type SuggestionPart = { kind: "text"; text: string } | { kind: "link"; url: string; text: string };

const SCHEME_URL = /^[A-Za-z][A-Za-z0-9+.-]*:\/\//;

function link_part(value: string): SuggestionPart {
  if (value === "") return { kind: "text", text: "((link:))" };
  if (value.startsWith(":")) return { kind: "link", url: value.slice(1), text: value.slice(1) };
  const last = value.lastIndexOf(":");
  if (last > 0) {
    const url = value.slice(0, last);
    if (SCHEME_URL.test(url)) return { kind: "link", url, text: value.slice(last + 1) };
  }
  return { kind: "link", url: value, text: value };
}

/** Splits a suggestion at its link markup "((link:…))". */
export function suggestion_parts(text: string): SuggestionPart[] {
  const parts: SuggestionPart[] = [];
  const markup = /\(\(link:([^)]*)\)\)/g;
  let at = 0;
  for (let match = markup.exec(text); match; match = markup.exec(text)) {
    if (match.index > at) parts.push({ kind: "text", text: text.slice(at, match.index) });
    parts.push(link_part(match[1]));
    at = match.index + match[0].length;
  }
  if (at < text.length) parts.push({ kind: "text", text: text.slice(at) });
  return parts;
}
