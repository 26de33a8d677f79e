import { useCallback, useEffect, useId, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { usePreferences } from "../app/preferences";
import { with_toast } from "../app/toasts";
import type { AppIdList, AppIdRecord, CertificateSummary, PairingApp } from "../logic/types";
import { invoke } from "../shell";
import { useConfirm } from "./Confirm";
import { useErr } from "./ErrorWindow";
import { isolated } from "./Isolated";
import { LAYER, Modal } from "./Modal";

interface WindowProps {
  onClose: () => void;
}

/** A row's action: a real button whose name is its text followed by the cells naming the row. */
function RowAction({ id, row, onClick, children }: { id: string; row: string[]; onClick: () => void; children: string }) {
  return (
    <button id={id} className="row-action" aria-labelledby={[id, ...row].join(" ")} onClick={onClick}>
      {children}
    </button>
  );
}

/** Loads a list on opening and on demand, never twice at once. */
function useLoader<T>(load: () => Promise<T>, apply: (value: T) => void) {
  const [loading, setLoading] = useState(false);
  const running = useRef(false);
  const run = useCallback(async () => {
    if (running.current) return false;
    running.current = true;
    setLoading(true);
    try {
      apply(await load());
      return true;
    } catch {
      return false;
    } finally {
      running.current = false;
      setLoading(false);
    }
  }, [load, apply]);
  useEffect(() => {
    void run();
    // Loaded once per opening; the window is mounted afresh each time.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return { loading, run };
}

export function CertificatesWindow({ onClose }: WindowProps) {
  const { t } = useTranslation();
  const err = useErr();
  const rows = useId();
  const [certificates, setCertificates] = useState<CertificateSummary[]>([]);
  const load = useCallback(
    () =>
      with_toast(
        invoke<CertificateSummary[]>("get_certificates"),
        { loading: t("certificates.loading"), success: t("certificates.loaded_success"), error: t("certificates.failed_load") },
        err,
      ),
    [err, t],
  );
  const { loading, run } = useLoader(load, setCertificates);
  const revoke = (serialNumber: string | null) =>
    with_toast(
      invoke("revoke_certificate", { serialNumber }),
      { loading: t("certificates.revoking"), success: t("certificates.revoked_success"), error: t("certificates.failed_revoke") },
      err,
    ).then(run, () => {});
  return (
    <Modal open layer={LAYER.window} onClose={onClose} title={t("certificates.manage")} wide>
      {certificates.length === 0 ? (
        <p className="muted">{loading ? t("certificates.loading") : t("certificates.none_found")}</p>
      ) : (
        <table>
          <thead>
            <tr>
              <th>{t("certificates.name")}</th>
              <th>{t("certificates.serial_number")}</th>
              <th>{t("certificates.machine_name")}</th>
              <th>{t("certificates.machine_id")}</th>
              <th>{t("certificates.revoke")}</th>
            </tr>
          </thead>
          <tbody>
            {certificates.map((certificate, index) => (
              <tr key={certificate.certificateId ?? index} id={`${rows}-${index}`}>
                <td dir="auto" id={`${rows}-${index}-name`}>
                  {certificate.name}
                </td>
                <td className="identifier" dir="ltr" id={`${rows}-${index}-serial`}>
                  {certificate.serialNumber}
                </td>
                <td dir="auto">{certificate.machineName}</td>
                <td className="identifier" dir="ltr">
                  {certificate.machineId}
                </td>
                <td>
                  <RowAction
                    id={`${rows}-${index}-action`}
                    row={[`${rows}-${index}-name`, `${rows}-${index}-serial`]}
                    onClick={() => revoke(certificate.serialNumber)}
                  >
                    {t("certificates.revoke")}
                  </RowAction>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <button className="secondary full" disabled={loading} onClick={() => void run()}>
        {t("common.refresh")}
      </button>
    </Modal>
  );
}

function expiration(record: AppIdRecord, never: string): string {
  if (!record.expirationDate) return never;
  const date = new Date(record.expirationDate);
  return Number.isNaN(date.getTime()) ? record.expirationDate : date.toLocaleDateString();
}

export function AppIdsWindow({ onClose }: WindowProps) {
  const { t } = useTranslation();
  const err = useErr();
  const { values } = usePreferences();
  const rows = useId();
  const [list, setList] = useState<AppIdList | null>(null);
  const load = useCallback(
    () =>
      with_toast(
        invoke<AppIdList>("list_app_ids"),
        { loading: t("app_ids.loading"), success: t("app_ids.loaded_success"), error: t("app_ids.failed_load") },
        err,
      ),
    [err, t],
  );
  const { loading, run } = useLoader(load, setList);
  const remove = (appIdId: string) =>
    with_toast(
      invoke("delete_app_id", { appIdId }),
      { loading: t("apple_id.deleting"), success: t("app_ids.deleted_success"), error: t("app_ids.failed_delete") },
      err,
    ).then(run, () => {});
  const ids = list?.appIds ?? [];
  const deletable = values.allowAppIdDeletion;
  return (
    <Modal open layer={LAYER.window} onClose={onClose} title={t("app_ids.manage")} wide>
      {list && typeof list.maxQuantity === "number" && (
        <p>{isolated(t, "app_ids.available", { available: list.availableQuantity, max: list.maxQuantity })}</p>
      )}
      {ids.length === 0 ? (
        <p className="muted">{loading ? t("app_ids.loading") : t("app_ids.none_found")}</p>
      ) : (
        <table>
          <thead>
            <tr>
              <th>{t("app_ids.name")}</th>
              <th>{t("app_ids.expiration")}</th>
              <th>{t("app_ids.id")}</th>
              <th>{t("app_ids.identifier")}</th>
              {deletable && <th>{t("common.delete")}</th>}
            </tr>
          </thead>
          <tbody>
            {ids.map((record, index) => (
              <tr key={record.appIdId}>
                <td dir="auto">{record.name}</td>
                <td>{expiration(record, t("app_ids.never"))}</td>
                <td className="identifier" dir="ltr">
                  {record.appIdId}
                </td>
                <td className="identifier" dir="ltr" id={`${rows}-${index}-identifier`}>
                  {record.identifier}
                </td>
                {deletable && (
                  <td>
                    <RowAction
                      id={`${rows}-${index}-action`}
                      row={[`${rows}-${index}-identifier`]}
                      onClick={() => remove(record.appIdId)}
                    >
                      {t("common.delete")}
                    </RowAction>
                  </td>
                )}
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <button className="secondary full" disabled={loading} onClick={() => void run()}>
        {t("common.refresh")}
      </button>
    </Modal>
  );
}

export function PairingWindow({ onClose }: WindowProps) {
  const { t } = useTranslation();
  const err = useErr();
  const confirm = useConfirm();
  const rows = useId();
  const [apps, setApps] = useState<PairingApp[]>([]);
  const [failed, setFailed] = useState(false);
  const load = useCallback(() => {
    setFailed(false);
    return with_toast(
      invoke<PairingApp[]>("installed_pairing_apps"),
      { loading: t("pairing.loading_apps"), success: t("pairing.apps_loaded_success"), error: t("pairing.failed_load_apps") },
      err,
    ).catch((error) => {
      setFailed(true);
      throw error;
    });
  }, [err, t]);
  const { loading, run } = useLoader(load, setApps);
  const place_texts = {
    loading: t("pairing.placing_pairing_file"),
    success: t("pairing.pairing_file_placed_success"),
    error: t("pairing.failed_place_pairing"),
  };
  const place = (app: PairingApp) =>
    with_toast(invoke("place_pairing_cmd", { bundleId: app.bundleId, path: app.path }), place_texts, err).catch(() => {});
  const place_all = () => {
    const targets = [...apps];
    const work = (async () => {
      for (const app of targets) await invoke("place_pairing_cmd", { bundleId: app.bundleId, path: app.path });
    })();
    with_toast(work, place_texts, err).catch(() => {});
  };
  const export_file = () =>
    confirm(t("pairing.advanced_export_title"), t("pairing.advanced_export_message"), () => {
      with_toast(
        invoke("export_pairing_cmd"),
        {
          loading: t("pairing.exporting_pairing_file"),
          success: t("pairing.pairing_file_exported_success"),
          error: t("pairing.failed_export_pairing_file"),
        },
        err,
      ).catch(() => {});
    });
  return (
    <Modal open layer={LAYER.window} onClose={onClose} title={t("pairing.manage")} wide>
      {apps.length === 0 ? (
        <p className="muted">
          {loading ? t("pairing.loading_app") : failed ? t("pairing.failed_load_apps") : t("pairing.no_supported_apps_found")}
        </p>
      ) : (
        <table>
          <thead>
            <tr>
              <th>{t("pairing.name")}</th>
              <th>{t("pairing.bundle_id")}</th>
              <th>{t("pairing.place_pairing_file")}</th>
            </tr>
          </thead>
          <tbody>
            {apps.map((app, index) => (
              <tr key={`${app.bundleId}-${app.path}`}>
                <td dir="auto" id={`${rows}-${index}-name`}>
                  {app.name}
                </td>
                <td className="identifier" dir="ltr" id={`${rows}-${index}-bundle`}>
                  {app.bundleId}
                </td>
                <td>
                  <RowAction
                    id={`${rows}-${index}-action`}
                    row={[`${rows}-${index}-name`, `${rows}-${index}-bundle`]}
                    onClick={() => place(app)}
                  >
                    {t("pairing.place")}
                  </RowAction>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <div className="button-column">
        <button className="primary full" disabled={apps.length === 0} onClick={place_all}>
          {t("pairing.place_all")}
        </button>
        <button className="secondary full" disabled={loading} onClick={() => void run()}>
          {t("pairing.refresh_installed_apps")}
        </button>
        <button className="text-button" onClick={export_file}>
          {t("pairing.export_not_recommended")}
        </button>
      </div>
    </Modal>
  );
}
