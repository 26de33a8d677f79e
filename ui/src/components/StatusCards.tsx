import { useTranslation } from "react-i18next";
import { days_left, ring, short_date } from "../logic/status";
import type { DeviceInfo, SigningRecord } from "../logic/types";
import { isolated } from "./Isolated";

interface StatusCardProps {
  record: SigningRecord;
  device: DeviceInfo | null;
  ready: boolean;
  now: number;
  onRefresh: () => void;
  onReinstall: () => void;
}

export function StatusCard({ record, device, ready, now, onRefresh, onReinstall }: StatusCardProps) {
  const { t } = useTranslation();
  const days = days_left(record.expiresAt, now);
  const shape = ring(days);
  const date = (seconds: number) => short_date(seconds);
  const enabled = device !== null && ready;
  const connection = device?.connectionType === "Network" ? t("main.wifi") : (device?.connectionType ?? "");
  return (
    <section className="card status-card" data-testid="status-card">
      <svg
        className={`ring ${shape.warning ? "warning" : ""}`}
        width="80"
        height="80"
        viewBox="0 0 80 80"
        role="img"
        aria-label={t("main.days_left", { days })}
      >
        <circle className="ring-track" cx="40" cy="40" r="34" strokeWidth="7" fill="none" />
        <circle
          className={`ring-fill ${shape.warning ? "warning" : ""}`}
          cx="40"
          cy="40"
          r="34"
          strokeWidth="7"
          fill="none"
          strokeDasharray={shape.circumference}
          strokeDashoffset={shape.offset}
          transform="rotate(-90 40 40)"
          strokeLinecap={days > 0 ? "round" : "butt"}
        />
        <text x="40" y="40" textAnchor="middle" className="ring-number">
          {days}
        </text>
        <text x="40" y="55" textAnchor="middle" className="ring-unit">
          {days === 1 ? t("main.day") : t("main.days")}
        </text>
      </svg>
      <div className="status-body">
        <div className="kicker">
          <span className={`dot ${device ? "lit" : ""}`} />
          <span>{device ? isolated(t, "main.connected", { connection }) : t("main.not_connected")}</span>
        </div>
        <h1 dir="auto">{record.deviceName}</h1>
        <p className="muted" data-testid="status-text">
          {isolated(t, "main.signed_until", { date: date(record.expiresAt) })}{" "}
          {device
            ? isolated(t, "main.refreshes_on", { date: date(record.refreshDueAt) })
            : t("main.plug_in_to_refresh")}
        </p>
        <div className="button-row">
          <button className="primary" disabled={!enabled} onClick={onRefresh}>
            {t("main.refresh_now")}
          </button>
          <button className="secondary" disabled={!enabled} onClick={onReinstall}>
            {t("main.reinstall")}
          </button>
        </div>
      </div>
    </section>
  );
}

interface SetupCardProps {
  done: boolean[];
  device: DeviceInfo | null;
  onInstall: () => void;
}

export function SetupCard({ done, device, onInstall }: SetupCardProps) {
  const { t } = useTranslation();
  const count = done.filter(Boolean).length;
  const ready = count === done.length;
  return (
    <section className="card setup-card" data-testid="setup-card">
      <div className="progress-marks">
        {done.map((mark, index) => (
          <span key={index} className={`mark ${mark ? "lit" : ""}`} />
        ))}
        <span className="muted">{ready ? t("main.ready_to_install") : isolated(t, "main.steps_done", { done: count })}</span>
      </div>
      <h1>{t("main.setup_heading")}</h1>
      <p className="muted">{t("main.setup_text")}</p>
      <button className="primary" disabled={!ready} onClick={onInstall}>
        {ready && device ? isolated(t, "main.install_on", { device: device.name }) : t("main.install_palomire")}
      </button>
    </section>
  );
}
