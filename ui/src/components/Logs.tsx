import { useVirtualizer } from "@tanstack/react-virtual";
import { createContext, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { copy_text } from "../app/clipboard";
import { copied_logs, level_tag, visible_records } from "../logic/logs";
import type { LogRecord } from "../logic/types";
import { listen } from "../shell";
import { Dropdown } from "./Dropdown";
import { LAYER, Modal } from "./Modal";

const LogContext = createContext<LogRecord[]>([]);

export function useLogs(): LogRecord[] {
  return useContext(LogContext);
}

/** Keeps every "log-record" of the page's lifetime, in arrival order. */
export function LogCollector({ children }: { children: ReactNode }) {
  const [records, setRecords] = useState<LogRecord[]>([]);
  useEffect(() => {
    const unlisten = listen<LogRecord>("log-record", (record) => setRecords((current) => [...current, record]));
    unlisten.catch((error) => console.error("Unable to listen to log records:", error));
    const stop = () => unlisten.then((remove) => remove()).catch(() => {});
    window.addEventListener("unload", stop);
    return () => window.removeEventListener("unload", stop);
  }, []);
  return <LogContext.Provider value={records}>{children}</LogContext.Provider>;
}

function LogList({ records }: { records: LogRecord[] }) {
  const scroller = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: records.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => 22,
    overscan: 12,
    initialOffset: () => records.length * 22,
  });
  const first = useRef(true);
  useEffect(() => {
    if (records.length === 0) return;
    virtualizer.scrollToIndex(records.length - 1, { align: "end", behavior: first.current ? "auto" : "smooth" });
    first.current = false;
  }, [records.length, virtualizer]);
  return (
    <div className="log-list" ref={scroller} data-testid="log-list" dir="ltr">
      <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
        {virtualizer.getVirtualItems().map((item) => {
          const record = records[item.index];
          const tag = level_tag(record.level);
          return (
            <div
              key={item.key}
              data-index={item.index}
              ref={virtualizer.measureElement}
              className="log-row"
              style={{ position: "absolute", top: 0, left: 0, right: 0, transform: `translateY(${item.start}px)` }}
            >
              <span className="log-time">[{record.timestamp}]</span>{" "}
              <span className={`log-level log-${tag.slice(1, -1).toLowerCase()}`}>{tag}</span>{" "}
              {record.target && <span className="log-target">{record.target}</span>} <span>{record.message}</span>
            </div>
          );
        })}
      </div>
    </div>
  );
}

export function LogViewer({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const records = useLogs();
  const [minimum, setMinimum] = useState("3");
  const shown = useMemo(() => visible_records(records, minimum), [records, minimum]);
  const copy = async () => {
    try {
      await copy_text(copied_logs(shown));
      toast.success(t("common.copied_success"));
    } catch (error) {
      console.error("Unable to copy:", error);
    }
  };
  return (
    <Modal open={open} layer={LAYER.logs} onClose={onClose} title={t("settings.logs")} wide className="log-viewer">
      <div className="button-row">
        <button className="secondary" onClick={copy}>
          {t("common.copy_to_clipboard")}
        </button>
        <Dropdown
          label={t("settings.log_level")}
          value={minimum}
          onChange={setMinimum}
          options={[
            { value: "2", label: t("settings.debug") },
            { value: "3", label: t("settings.info") },
            { value: "4", label: t("settings.warn") },
            { value: "5", label: t("settings.error") },
          ]}
        />
      </div>
      {shown.length === 0 ? <p className="muted">{t("settings.no_logs_yet")}</p> : <LogList records={shown} />}
    </Modal>
  );
}
