import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import type { DeviceInfo, DeviceListEntry } from "../logic/types";
import { invoke } from "../shell";
import { useErr } from "./ErrorWindow";
import { isolated } from "./Isolated";
import { LAYER, Modal } from "./Modal";

const NOTICE_DELAY_MS = 100;

interface DevicePanelProps {
  selected: DeviceInfo | null;
  onSelected: (device: DeviceInfo | null) => void;
  /** Receives the list refresh so that the main screen's shortcut and tool can run it. */
  provideRefresh: (refresh: () => void) => void;
}

export function DevicePanel({ selected, onSelected, provideRefresh }: DevicePanelProps) {
  const { t } = useTranslation();
  const err = useErr();
  const [devices, setDevices] = useState<DeviceInfo[]>([]);
  const [pending, setPending] = useState<DeviceInfo | null>(null);
  const [notice, setNotice] = useState(false);
  const sequence = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const busy = useRef(false);
  const current = useRef(selected);
  current.current = selected;

  const stop_timer = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };

  const select = useCallback(
    (device: DeviceInfo | null) => {
      const n = ++sequence.current;
      stop_timer();
      setNotice(false);
      setPending(device);
      if (device) {
        timer.current = setTimeout(() => {
          if (sequence.current === n) setNotice(true);
        }, NOTICE_DELAY_MS);
      }
      invoke("set_selected_device", { device }).then(
        () => {
          if (sequence.current !== n) return;
          stop_timer();
          setNotice(false);
          setPending(null);
          onSelected(device);
        },
        (error) => {
          if (sequence.current !== n) return;
          toast.error(err(t("device.failed_select"), error));
          stop_timer();
          setNotice(false);
          setPending(null);
        },
      );
    },
    [err, onSelected, t],
  );

  const cancel = () => {
    sequence.current++;
    stop_timer();
    setNotice(false);
    invoke("cancel_pairing").catch((error) => console.error("Unable to cancel pairing:", error));
    setPending(null);
  };

  const refresh = useCallback(async () => {
    if (busy.current) return;
    busy.current = true;
    try {
      let entries: DeviceListEntry[];
      try {
        entries = await invoke<DeviceListEntry[]>("list_devices");
      } catch (error) {
        setDevices([]);
        select(null);
        toast.error(err(t("device.unable_load_devices_prefix"), error));
        return;
      }
      const listed: DeviceInfo[] = [];
      for (const entry of Array.isArray(entries) ? entries : []) {
        if ("Ok" in entry) listed.push(entry.Ok);
        else if ("Err" in entry) toast.error(err(t("device.unable_load_devices_prefix"), entry.Err));
      }
      setDevices(listed);
      const chosen = current.current;
      if (chosen && !listed.some((device) => device.id === chosen.id)) select(null);
      if (listed.length > 0) {
        let stored: boolean[] = listed.map(() => false);
        try {
          stored = await Promise.all(listed.map((device) => invoke<boolean>("has_stored_rppairing", { device })));
        } catch (error) {
          console.error("Unable to check stored pairings:", error);
        }
        const paired = listed.find((_, index) => stored[index] === true);
        if (paired) select(paired);
      }
    } finally {
      busy.current = false;
    }
  }, [err, select, t]);

  useEffect(() => {
    provideRefresh(() => void refresh());
  }, [provideRefresh, refresh]);

  useEffect(() => {
    void refresh();
    return stop_timer;
    // The list is read once at mount; later refreshes are the user's.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const locked = pending !== null;
  return (
    <div className="panel">
      {devices.length === 0 ? (
        <p className="muted">{t("device.no_devices_found_period")}</p>
      ) : (
        <div className="device-list">
          {devices.map((device) => {
            const is_selected = selected?.id === device.id;
            return (
              <button
                key={`${device.id}-${device.udid}`}
                className={`device-card ${is_selected ? "selected" : ""}`}
                disabled={locked}
                onClick={() => select(device)}
              >
                <bdi className="strong">{device.name}</bdi>
                <bdi className="muted">{device.connectionType}</bdi>
                {is_selected && <span className="badge">{t("device.selected")}</span>}
              </button>
            );
          })}
        </div>
      )}
      <button className="secondary" disabled={locked} onClick={() => void refresh()}>
        {t("common.refresh")}
      </button>
      <Modal
        open={pending !== null && notice}
        layer={LAYER.prompt}
        onClose={cancel}
        title={isolated(t, "device.pairing_in_progress_header", { device: pending?.name || "Unknown Device" })}
      >
        <div className="pairing-notice">
          <span className="spinner large" />
          <p>{t("device.pairing_in_progress_hint")}</p>
          <button className="secondary full" data-default onClick={cancel}>
            {t("device.pairing_cancel")}
          </button>
        </div>
      </Modal>
    </div>
  );
}
