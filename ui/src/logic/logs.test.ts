import { describe, expect, it } from "vitest";
import { copied_logs, level_tag, record_line, visible_records } from "./logs";

const records = [
  { level: 2, message: "probe", target: "tethra::usbmuxd", timestamp: "2026-01-02 03:04:05.006" },
  { level: 5, message: "boom", target: "", timestamp: "2026-01-02 03:04:06.000" },
  { level: 3, message: "hello", target: "palomire_setup_lib::account", timestamp: "2026-01-02 03:04:07.000" },
];

describe("log viewer", () => {
  it("shows records at or above the level, in arrival order", () => {
    expect(visible_records(records, "5").map((r) => r.message)).toEqual(["boom"]);
    expect(visible_records(records, "3").map((r) => r.message)).toEqual(["boom", "hello"]);
    expect(visible_records(records, "2")).toHaveLength(3);
  });

  it("copies lines with level names and the target in angle brackets", () => {
    expect(record_line(records[0])).toBe("[2026-01-02 03:04:05.006] [Debug] <tethra::usbmuxd> probe");
    expect(record_line(records[1])).toBe("[2026-01-02 03:04:06.000] [Error]  boom");
    expect(copied_logs(records.slice(1))).toBe(
      "```\n[2026-01-02 03:04:06.000] [Error]  boom\n[2026-01-02 03:04:07.000] [Info] <palomire_setup_lib::account> hello\n```",
    );
    expect(copied_logs([])).toBe("```\n\n```");
  });

  it("tags unknown levels", () => {
    expect([1, 4, 9].map(level_tag)).toEqual(["[TRACE]", "[WARN]", "[UNKNOWN]"]);
  });
});
