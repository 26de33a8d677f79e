import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { HELP_URL } from "../app/links";
import { usePlatform } from "../app/platform";
import logo from "../assets/logo.png";
import { apply_event, fail_unreported, new_operation, OPERATIONS, type OperationDefinition, type OperationState } from "../logic/operation";
import { has_modifier, shortcut_labels } from "../logic/platform";
import { CHECK_INTERVAL_MS, due_refresh, FIRST_CHECK_MS } from "../logic/refresh";
import { record_to_show } from "../logic/status";
import { click_row, open_row } from "../logic/steps";
import { reason_text, type DeviceInfo, type OperationEvent, type SigningRecord } from "../logic/types";
import { app, dialog, invoke, listen, opener, process, updater } from "../shell";
import { AppleIdPanel } from "./AppleIdPanel";
import { DevicePanel } from "./DevicePanel";
import { useErr } from "./ErrorWindow";
import { LogViewer } from "./Logs";
import { isolated } from "./Isolated";
import { LAYER, Modal } from "./Modal";
import { ProgressWindow } from "./ProgressWindow";
import { SettingsPanel } from "./SettingsPanel";
import { SetupCard, StatusCard } from "./StatusCards";
import { AppIdsWindow, CertificatesWindow, PairingWindow } from "./ToolWindows";

type OpenWindow = "settings" | "certificates" | "appids" | "pairing" | null;

// The time the days left are counted from: read again every minute and whenever `changed`
// changes, so a signing made a moment ago is not counted from a time before it.
function useNow(changed: unknown): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 60_000);
    return () => clearInterval(timer);
  }, [changed]);
  return now;
}

function check_update(t: (key: string, options?: Record<string, unknown>) => string) {
  updater
    .check()
    .then(async (update) => {
      if (!update) return;
      const yes = await dialog.ask(t("update.new_version_available", { version: update.version }));
      if (!yes) return;
      const work = updater.download_and_install();
      toast.promise(work, {
        loading: t("update.updating"),
        success: t("update.downloaded_restarting"),
        error: (error: unknown) => t("update.failed_download", { error: reason_text(error) }),
      });
      try {
        await work;
      } catch {
        return;
      }
      await process.restart();
    })
    .catch((error) => console.error("Update check failed", error));
}

export function MainScreen() {
  const { t } = useTranslation();
  const err = useErr();
  const platform = usePlatform();
  const [loggedIn, setLoggedIn] = useState<string | null>(null);
  const [device, setDevice] = useState<DeviceInfo | null>(null);
  const [records, setRecords] = useState<SigningRecord[]>([]);
  const now = useNow(records);
  const [operation, setOperation] = useState<OperationState | null>(null);
  const [openWindow, setOpenWindow] = useState<OpenWindow>(null);
  const [logsOpen, setLogsOpen] = useState(false);
  const [version, setVersion] = useState("");
  const [noKeyring, setNoKeyring] = useState(false);
  const [chosenRow, setChosenRow] = useState<number | null>(null);
  const lastAttempts = useRef(new Map<string, number>());
  const refreshDevices = useRef<() => void>(() => {});

  const probe_keyring = useCallback(() => {
    invoke<boolean>("keyring_available").then(
      (available) => setNoKeyring(!available),
      (error) => {
        console.error("Unable to check keyring availability:", error);
        setNoKeyring(true);
      },
    );
  }, []);

  useEffect(() => {
    probe_keyring();
    app.version().then(setVersion, (error) => console.error("Unable to read the version:", error));
    check_update(t);
    // Start-up work runs once.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Read again at start and at every change of the operation, so a finished refresh shows.
  useEffect(() => {
    invoke<SigningRecord[]>("signing_records").then(
      (list) => setRecords(Array.isArray(list) ? list : []),
      (error) => console.error("Unable to read signing records:", error),
    );
  }, [operation]);

  const run_operation = useCallback(
    async (definition: OperationDefinition, args: Record<string, unknown> = {}) => {
      setOperation(new_operation(definition));
      let unlisten: () => void;
      try {
        unlisten = await listen<OperationEvent>(`operation_${definition.id}`, (event) =>
          setOperation((state) => (state && state.definition === definition ? apply_event(state, event) : state)),
        );
      } catch (error) {
        setOperation(null);
        err(t(definition.title), error);
        return;
      }
      try {
        await invoke(`${definition.id}_operation`, args);
      } catch (error) {
        console.error(`${definition.id} failed:`, error);
        // A command refused before any step reported (no session, bad arguments) still ends the run.
        setOperation((state) => (state && state.definition === definition ? fail_unreported(state, error) : state));
      } finally {
        unlisten();
      }
    },
    [err, t],
  );

  const must_be_logged_in = () => {
    if (loggedIn !== null) return true;
    toast.error(t("app.must_be_logged_in"));
    return false;
  };
  const must_select_device = () => {
    if (device !== null) return true;
    toast.error(t("app.must_select_device"));
    return false;
  };

  const install = () => {
    if (must_be_logged_in() && must_select_device()) void run_operation(OPERATIONS.install_palomire);
  };
  const refresh = () => {
    if (must_be_logged_in() && must_select_device()) void run_operation(OPERATIONS.refresh_palomire);
  };
  const import_ipa = async () => {
    if (!must_be_logged_in() || !must_select_device()) return;
    try {
      const picked = await dialog.open([{ name: t("app.ipa_files"), extensions: ["ipa"] }]);
      const path = Array.isArray(picked) ? picked[0] : picked;
      if (!path) return;
      setOpenWindow(null);
      void run_operation(OPERATIONS.sideload, { appPath: path });
    } catch (error) {
      console.error("Unable to pick a file:", error);
    }
  };

  // Automatic refresh: 15 s after the inputs settle, then every 10 minutes.
  useEffect(() => {
    const check = () => {
      const record = due_refresh({
        operation_running: operation !== null,
        logged_in: loggedIn !== null,
        device,
        records,
        now_ms: Date.now(),
        last_attempts: lastAttempts.current,
      });
      if (!record || !device) return;
      lastAttempts.current.set(device.udid, Date.now());
      toast.info(isolated(t, "main.refreshing_on", { device: record.deviceName }));
      void run_operation(OPERATIONS.refresh_palomire);
    };
    let interval: ReturnType<typeof setInterval> | undefined;
    const first = setTimeout(() => {
      check();
      interval = setInterval(check, CHECK_INTERVAL_MS);
    }, FIRST_CHECK_MS);
    return () => {
      clearTimeout(first);
      if (interval !== undefined) clearInterval(interval);
    };
  }, [operation, loggedIn, device, records, run_operation, t]);

  const open_pairing = () => must_select_device() && setOpenWindow("pairing");
  const open_certificates = () => must_be_logged_in() && setOpenWindow("certificates");
  const open_app_ids = () => must_be_logged_in() && setOpenWindow("appids");

  const shortcuts = useRef<(event: KeyboardEvent) => void>(() => {});
  shortcuts.current = (event: KeyboardEvent) => {
    if (!has_modifier(event, platform)) return;
    const key = event.key.toLowerCase();
    if (key === "p" && !event.shiftKey) {
      event.preventDefault();
      open_pairing();
    } else if (key === "c" && event.shiftKey) {
      event.preventDefault();
      open_certificates();
    } else if (key === "a" && event.shiftKey) {
      event.preventDefault();
      open_app_ids();
    } else if (key === "r" && !event.shiftKey) {
      event.preventDefault();
      refreshDevices.current();
    }
  };
  useEffect(() => {
    const keydown = (event: KeyboardEvent) => shortcuts.current(event);
    window.addEventListener("keydown", keydown);
    return () => window.removeEventListener("keydown", keydown);
  }, []);

  const done = [loggedIn !== null, device !== null];
  const done_count = done.filter(Boolean).length;
  const ready = done_count === 2;
  // The user's row choice is forgotten when the number of done steps changes.
  useEffect(() => setChosenRow(null), [done_count]);
  const row_open = open_row(done, chosenRow);
  const record = record_to_show(records, device);
  const labels = shortcut_labels(platform);
  const provideRefresh = useCallback((run: () => void) => {
    refreshDevices.current = run;
  }, []);

  const steps = [
    {
      title: t("apple_id.title"),
      summary: loggedIn !== null ? <bdi>{loggedIn}</bdi> : t("main.apple_id_summary"),
      body: <AppleIdPanel noKeyring={noKeyring} onLoggedIn={setLoggedIn} />,
    },
    {
      title: t("device.title"),
      summary: device
        ? isolated(t, "main.iphone_summary", { device: device.name, version: device.version })
        : t("main.iphone_hint"),
      body: <DevicePanel selected={device} onSelected={setDevice} provideRefresh={provideRefresh} />,
    },
  ];

  const tools = [
    { label: t("app.manage_pairing_file"), shortcut: labels.pairing, action: open_pairing },
    { label: t("app.certificates"), shortcut: labels.certificates, action: open_certificates },
    { label: t("app.app_ids"), shortcut: labels.app_ids, action: open_app_ids },
    { label: t("app.refresh_devices"), shortcut: labels.refresh, action: () => refreshDevices.current() },
    { label: t("main.install_from_file"), shortcut: ".ipa", action: () => void import_ipa() },
  ];

  return (
    <div className="screen">
      <header className="top-bar">
        <img src={logo} alt={t("app.logo_alt")} width="40" height="40" />
        <div className="brand">
          <div className="title">Palomire</div>
          <div className="muted">{isolated(t, "main.setup_version", { version })}</div>
        </div>
        <div className="grow" />
        <button className="secondary" onClick={() => opener.open_url(HELP_URL).catch((error) => console.error(error))}>
          {t("main.help")}
        </button>
        <button className="icon-button" aria-label={t("main.settings")} onClick={() => setOpenWindow("settings")}>
          ⚙
        </button>
      </header>

      <main className="stage">
        {record ? (
          <StatusCard record={record} device={device} ready={ready} now={now} onRefresh={refresh} onReinstall={install} />
        ) : (
          <SetupCard done={done} device={device} onInstall={install} />
        )}

        <div className="setup-steps">
          {steps.map((step, index) => {
            const is_open = row_open === index;
            return (
              <section key={index} className={`step-row ${is_open ? "open" : ""}`} data-testid={`step-${index + 1}`}>
                <button
                  className="step-head"
                  aria-expanded={is_open}
                  onClick={() => setChosenRow(click_row(done, chosenRow, index))}
                >
                  <span className={`step-badge ${done[index] ? "done" : ""}`}>{done[index] ? "✓" : index + 1}</span>
                  <span className="step-titles">
                    <span className="strong">{step.title}</span>
                    <span className="muted">{step.summary}</span>
                  </span>
                  {!is_open && <span className="muted">{done[index] ? t("main.change") : t("main.open")}</span>}
                </button>
                <div className="step-content" hidden={!is_open}>
                  {step.body}
                </div>
              </section>
            );
          })}
        </div>
        <p className="fine-print">{t("main.fine_print")}</p>
      </main>

      <ProgressWindow state={operation} onDismiss={() => setOperation(null)} />

      <Modal open={openWindow === "settings"} layer={LAYER.window} onClose={() => setOpenWindow(null)} title={t("main.settings")}>
        <ul className="tools">
          {tools.map((tool) => (
            <li key={tool.label}>
              <button className="tool" onClick={tool.action}>
                <span>{tool.label}</span>
                <span className="muted" dir="ltr">
                  {tool.shortcut}
                </span>
              </button>
            </li>
          ))}
        </ul>
        <SettingsPanel
          device={device}
          onDeviceCleared={() => setDevice(null)}
          onKeyringChanged={probe_keyring}
          onViewLogs={() => setLogsOpen(true)}
        />
      </Modal>
      {openWindow === "certificates" && <CertificatesWindow onClose={() => setOpenWindow(null)} />}
      {openWindow === "appids" && <AppIdsWindow onClose={() => setOpenWindow(null)} />}
      {openWindow === "pairing" && <PairingWindow onClose={() => setOpenWindow(null)} />}
      <LogViewer open={logsOpen} onClose={() => setLogsOpen(false)} />
    </div>
  );
}
