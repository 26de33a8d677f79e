import { connection_label, days_left, ring, short_date } from "../logic/status";
import type { DeviceInfo, SigningRecord } from "../logic/types";

interface StatusCardProps {
  record: SigningRecord;
  device: DeviceInfo | null;
  ready: boolean;
  now: number;
  onRefresh: () => void;
  onReinstall: () => void;
}

export function StatusCard({ record, device, ready, now, onRefresh, onReinstall }: StatusCardProps) {
  const days = days_left(record.expiresAt, now);
  const shape = ring(days);
  const date = (seconds: number) => short_date(seconds);
  const enabled = device !== null && ready;
  return (
    <section className="card status-card" data-testid="status-card">
      <svg className="ring" width="80" height="80" viewBox="0 0 80 80" role="img" aria-label={`${days} days left`}>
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
          strokeLinecap="round"
        />
        <text x="40" y="40" textAnchor="middle" className="ring-number">
          {days}
        </text>
        <text x="40" y="55" textAnchor="middle" className="ring-unit">
          {days === 1 ? "day" : "days"}
        </text>
      </svg>
      <div className="status-body">
        <div className="kicker">
          <span className={`dot ${device ? "lit" : ""}`} />
          {device ? `Connected · ${connection_label(device.connectionType)}` : "Not connected"}
        </div>
        <h1>{record.deviceName}</h1>
        <p className="muted">
          {`Signed until ${date(record.expiresAt)}. ` +
            (device
              ? `Refreshes automatically on ${date(record.refreshDueAt)} while this app is open.`
              : "Plug in your iPhone or join the same Wi-Fi to refresh.")}
        </p>
        <div className="button-row">
          <button className="primary" disabled={!enabled} onClick={onRefresh}>
            Refresh now
          </button>
          <button className="secondary" disabled={!enabled} onClick={onReinstall}>
            Reinstall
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
  const count = done.filter(Boolean).length;
  const ready = count === done.length;
  return (
    <section className="card setup-card" data-testid="setup-card">
      <div className="progress-marks">
        {done.map((mark, index) => (
          <span key={index} className={`mark ${mark ? "lit" : ""}`} />
        ))}
        <span className="muted">{ready ? "Ready to install" : `${count} of 2 done`}</span>
      </div>
      <h1>Put Palomire on your iPhone</h1>
      <p className="muted">
        Finish the two steps below, then one click downloads the latest version, signs it with your Apple ID and sets
        everything up.
      </p>
      <button className="primary" disabled={!ready} onClick={onInstall}>
        {ready && device ? `Install on ${device.name}` : "Install Palomire"}
      </button>
    </section>
  );
}
