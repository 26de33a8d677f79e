import { describe, expect, it } from "vitest";
import settings from "../../../cmake/settings.cmake?raw";
import { ANISETTE_PRESETS } from "./anisette";

// The program's own built-in anisette servers, as the build configures them.
function program_servers(): string[] {
  const line = settings.match(/^\s*PALOMIRE_ANISETTE_SERVERS\s+"([^"]*)"/m);
  if (!line) throw new Error("PALOMIRE_ANISETTE_SERVERS is not in cmake/settings.cmake");
  return line[1].split(",").map((server: string) => server.trim()).filter(Boolean);
}

describe("anisette presets", () => {
  it("offer every built-in server of the program, by host name", () => {
    const servers = program_servers();
    expect(servers.length).toBeGreaterThan(0);
    const hosts = ANISETTE_PRESETS.map((preset) => preset.value);
    for (const server of servers) expect(hosts).toContain(new URL(`https://${server.replace(/^https:\/\//, "")}`).host);
  });

  it("are the default first, then Tobrin, SideStore (.io) and StikStore", () => {
    expect(ANISETTE_PRESETS.slice(1).map((preset) => preset.label)).toEqual(["Tobrin", "SideStore (.io)", "StikStore"]);
    expect(ANISETTE_PRESETS.every((preset) => !preset.value.includes("://"))).toBe(true);
  });
});
