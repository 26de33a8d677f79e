import { useEffect, useRef } from "react";
import { Trans, useTranslation } from "react-i18next";
import { toast } from "sonner";
import { ANISETTE_PRESETS, DEFAULT_CUSTOM_ANISETTE } from "../app/anisette";
import { TRANSLATION_GUIDE_URL } from "../app/links";
import { usePlatform } from "../app/platform";
import { usePreferences } from "../app/preferences";
import { with_toast } from "../app/toasts";
import { LANGUAGES_BY_CODE } from "../i18n/languages";
import { has_modifier, shortcut_labels } from "../logic/platform";
import type { DeviceInfo } from "../logic/types";
import { invoke } from "../shell";
import { useConfirm } from "./Confirm";
import { Dropdown } from "./Dropdown";
import { useErr } from "./ErrorWindow";
import { ExternalLink } from "./Link";

interface SettingsPanelProps {
  device: DeviceInfo | null;
  onDeviceCleared: () => void;
  onKeyringChanged: () => void;
  onViewLogs: () => void;
}

export function SettingsPanel({ device, onDeviceCleared, onKeyringChanged, onViewLogs }: SettingsPanelProps) {
  const { t, i18n } = useTranslation();
  const err = useErr();
  const confirm = useConfirm();
  const platform = usePlatform();
  const { values, stored, set } = usePreferences();
  const keyring_changed = useRef(onKeyringChanged);
  keyring_changed.current = onKeyringChanged;
  const view_logs = useRef(onViewLogs);
  view_logs.current = onViewLogs;

  // Only a language the user chose is applied; until then the detected one stays.
  const lang_chosen = stored("lang");
  useEffect(() => {
    if (lang_chosen && i18n.language !== values.lang) void i18n.changeLanguage(values.lang);
  }, [i18n, lang_chosen, values.lang]);
  const shown_lang = lang_chosen ? values.lang : (i18n.resolvedLanguage ?? i18n.language);

  useEffect(() => {
    invoke("force_disable_keyring", { force: values.overrideKeyring })
      .catch((error) => console.error("Unable to set the keyring override:", error))
      .finally(() => keyring_changed.current());
  }, [values.overrideKeyring]);

  useEffect(() => {
    const keydown = (event: KeyboardEvent) => {
      if (has_modifier(event, platform) && !event.shiftKey && event.key.toLowerCase() === "l") {
        event.preventDefault();
        view_logs.current();
      }
    };
    window.addEventListener("keydown", keydown);
    return () => window.removeEventListener("keydown", keydown);
  }, [platform]);

  const reset_anisette = () =>
    confirm(t("settings.reset_anisette_title"), t("settings.reset_anisette_message"), () => {
      with_toast(
        invoke<boolean>("reset_anisette_state"),
        {
          loading: t("settings.resetting_anisette_state"),
          success: (deleted) =>
            deleted ? t("settings.anisette_state_reset_success") : t("settings.anisette_state_not_found"),
          error: t("settings.failed_reset_anisette_state"),
        },
        err,
      ).catch(() => {});
    });

  const delete_pairing = () => {
    if (!device) {
      toast.error(t("app.must_select_device"));
      return;
    }
    confirm(t("settings.delete_stored_rppairing"), t("settings.delete_stored_rppairing_message"), () => {
      const work = (async () => {
        await invoke("delete_stored_rppairing");
        await invoke("set_selected_device", { device: null });
        onDeviceCleared();
      })();
      with_toast(
        work,
        {
          loading: t("settings.deleting_stored_rppairing"),
          success: t("settings.stored_rppairing_deleted_success"),
          error: t("settings.failed_delete_stored_rppairing"),
        },
        err,
      ).catch(() => {});
    });
  };

  return (
    <div className="settings-panel">
      <Dropdown
        label={t("settings.anisette_server")}
        options={ANISETTE_PRESETS}
        value={values["anisetteServer3-1"]}
        onChange={(value) => set("anisetteServer3-1", value)}
        custom={{
          defaultValue: DEFAULT_CUSTOM_ANISETTE,
          placeholder: t("settings.custom_anisette_placeholder"),
          label: t("settings.custom_anisette"),
          toggleLabel: t("settings.use_custom_anisette"),
          backLabel: t("settings.back_preset_servers"),
        }}
      />
      <Dropdown
        label={t("app.language")}
        options={LANGUAGES_BY_CODE.map((language) => ({ value: language.code, label: language.name }))}
        value={shown_lang}
        onChange={(value) => set("lang", value)}
      />
      <p className="hint">
        <Trans i18nKey="settings.language_hint" components={{ translation: <ExternalLink url={TRANSLATION_GUIDE_URL} /> }} />
      </p>
      <div className="button-row">
        <button className="danger" onClick={reset_anisette}>
          {t("settings.reset_anisette_title")}
        </button>
        <button className="danger" onClick={delete_pairing}>
          {t("settings.delete_stored_rppairing")}
        </button>
      </div>
      <button className="secondary" onClick={onViewLogs}>
        {t("settings.view_logs")}
        <span className="muted">
          {" "}
          (<bdi>{shortcut_labels(platform).logs}</bdi>)
        </span>
      </button>
      <label className="check-row">
        <input
          type="checkbox"
          checked={values.overrideKeyring}
          onChange={(event) => set("overrideKeyring", event.target.checked)}
        />
        {t("settings.dont_use_keyring")}
      </label>
      <p className="hint">{t("settings.dont_use_keyring_message")}</p>
      <p className="credit">{t("main.credit")}</p>
    </div>
  );
}
