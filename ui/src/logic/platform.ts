export type Platform = "windows" | "mac" | "linux";

export function detect_platform(user_agent: string): Platform {
  if (user_agent.includes("Mac")) return "mac";
  if (user_agent.includes("Win")) return "windows";
  if (user_agent.includes("Linux")) return "linux";
  return "windows";
}

export interface ShortcutLabels {
  pairing: string;
  certificates: string;
  app_ids: string;
  refresh: string;
  logs: string;
}

export function shortcut_labels(platform: Platform): ShortcutLabels {
  return platform === "mac"
    ? { pairing: "⌘P", certificates: "⌘⇧C", app_ids: "⌘⇧A", refresh: "⌘R", logs: "⌘L" }
    : { pairing: "Ctrl+P", certificates: "Ctrl+Shift+C", app_ids: "Ctrl+Shift+A", refresh: "Ctrl+R", logs: "Ctrl+L" };
}

/** The shortcut modifier: Command on mac, Control elsewhere. */
export function has_modifier(event: { metaKey: boolean; ctrlKey: boolean }, platform: Platform): boolean {
  return platform === "mac" ? event.metaKey : event.ctrlKey;
}
