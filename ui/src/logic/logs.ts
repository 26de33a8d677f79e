import type { LogRecord } from "./types";

const LEVEL_NAMES: Record<number, string> = { 1: "Trace", 2: "Debug", 3: "Info", 4: "Warn", 5: "Error" };
const LEVEL_TAGS: Record<number, string> = { 1: "TRACE", 2: "DEBUG", 3: "INFO", 4: "WARN", 5: "ERROR" };

export function level_tag(level: number): string {
  return `[${LEVEL_TAGS[level] ?? "UNKNOWN"}]`;
}

export function visible_records(records: LogRecord[], minimum: string): LogRecord[] {
  const floor = Number(minimum);
  return records.filter((record) => record.level >= floor);
}

export function record_line(record: LogRecord): string {
  const target = record.target ? `<${record.target}>` : "";
  return `[${record.timestamp}] [${LEVEL_NAMES[record.level] ?? "Unknown"}] ${target} ${record.message}`;
}

export function copied_logs(records: LogRecord[]): string {
  return "```\n" + records.map(record_line).join("\n") + "\n```";
}
