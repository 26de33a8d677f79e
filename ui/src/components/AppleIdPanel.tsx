import { useEffect, useRef, useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { DATA_FILE, usePreferences } from "../app/preferences";
import { with_toast } from "../app/toasts";
import type { CertificateSummary } from "../logic/types";
import { emit, invoke, listen, store } from "../shell";
import { useErr } from "./ErrorWindow";
import { LAYER, Modal } from "./Modal";

async function saved_emails(): Promise<string[]> {
  const data = await store.load(DATA_FILE);
  const ids = data.ids;
  return Array.isArray(ids) ? ids.filter((id): id is string => typeof id === "string") : [];
}

interface AppleIdPanelProps {
  noKeyring: boolean;
  onLoggedIn: (account: string | null) => void;
}

export function AppleIdPanel({ noKeyring, onLoggedIn }: AppleIdPanelProps) {
  const { t } = useTranslation();
  const err = useErr();
  const { values } = usePreferences();
  const anisetteServer = values["anisetteServer3-1"];
  const [account, setAccount] = useState<string | null>(null);
  const [emails, setEmails] = useState<string[]>([]);
  const [reload, setReload] = useState(0);
  const auto_tried = useRef(false);
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [remember, setRemember] = useState(true);
  const [adding, setAdding] = useState(false);
  const [twoFactorOpen, setTwoFactorOpen] = useState(false);
  const [code, setCode] = useState("");
  const [certificates, setCertificates] = useState<CertificateSummary[] | null>(null);
  const [chosen, setChosen] = useState<string[]>([]);
  const [showList, setShowList] = useState(false);
  const server = useRef(anisetteServer);
  server.current = anisetteServer;

  const sign_in_texts = { loading: t("apple_id.logging_in"), success: t("apple_id.logged_in_success"), error: t("apple_id.login_failed") };

  const login_stored = (address: string) =>
    with_toast(invoke("login_stored", { email: address, anisetteServer: server.current }), sign_in_texts, err)
      .then(() => setReload((value) => value + 1))
      .catch(() => {});

  useEffect(() => {
    let live = true;
    (async () => {
      try {
        const first = await invoke<string | null>("logged_in_as");
        if (!live) return;
        setAccount(first);
        onLoggedIn(first);
        setEmails(await saved_emails());
        const now = await invoke<string | null>("logged_in_as");
        const again = await saved_emails();
        if (!live) return;
        if (now === null && again.length > 0 && !auto_tried.current) {
          auto_tried.current = true;
          await login_stored(again[0]);
        }
      } catch (error) {
        console.error("Unable to read the signed-in account:", error);
      }
    })();
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [reload]);

  useEffect(() => {
    const two_factor = listen("2fa-required", () => setTwoFactorOpen(true));
    const max_certs = listen<CertificateSummary[]>("max-certs-reached", (list) => {
      const received = Array.isArray(list) ? list : [];
      setCertificates(received);
      setChosen(received.map((certificate) => certificate.serialNumber ?? "").filter(Boolean));
    });
    for (const registration of [two_factor, max_certs])
      registration.catch((error) => console.error("Unable to listen to sign-in prompts:", error));
    return () => {
      for (const registration of [two_factor, max_certs]) registration.then((remove) => remove()).catch(() => {});
    };
  }, []);

  const sign_out = () =>
    with_toast(
      invoke("invalidate_account"),
      { loading: t("apple_id.signing_out"), success: t("apple_id.signed_out_success"), error: t("apple_id.sign_out_failed") },
      err,
    )
      .then(() => setReload((value) => value + 1))
      .catch(() => {});

  const delete_saved = (address: string) =>
    with_toast(
      invoke("delete_account", { email: address }),
      { loading: t("apple_id.deleting"), success: t("apple_id.deleted_success"), error: t("apple_id.deletion_failed") },
      err,
    )
      .then(() => setReload((value) => value + 1))
      .catch(() => {});

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (!email || !password) {
      toast.warning(t("apple_id.enter_email_password"));
      return;
    }
    with_toast(
      invoke("login_new", { email, password, saveCredentials: remember, anisetteServer: server.current }),
      sign_in_texts,
      err,
    )
      .then(() => {
        setPassword("");
        setAdding(false);
        setReload((value) => value + 1);
      })
      .catch(() => {});
  };

  const submit_code = (event: FormEvent) => {
    event.preventDefault();
    if (code.length !== 6) {
      toast.warning(t("apple_id.valid_6digit"));
      return;
    }
    emit("2fa-recieved", code).catch((error) => console.error("Unable to send the code:", error));
    setTwoFactorOpen(false);
    setCode("");
  };

  const answer_certificates = (serials: string[] | null) => {
    emit("max-certs-response", serials && serials.length > 0 ? serials : null).catch((error) =>
      console.error("Unable to answer the certificate prompt:", error),
    );
    setCertificates(null);
    setShowList(false);
  };

  const show_form = (account === null && emails.length === 0) || adding;

  return (
    <div className="panel">
      {account !== null && (
        <div className="card account">
          <div>
            <div className="muted">{t("apple_id.logged_in_as")}</div>
            <bdi className="strong">{account}</bdi>
          </div>
          <button className="secondary" onClick={sign_out}>
            {t("apple_id.sign_out")}
          </button>
        </div>
      )}
      {emails.length > 0 && (
        <div className="saved">
          <h3>{t("apple_id.saved_logins")}</h3>
          {emails.map((address) => (
            <div className="row" key={address}>
              <bdi className="grow">{address}</bdi>
              {account === null && (
                <button className="primary small" onClick={() => login_stored(address)}>
                  {t("apple_id.sign_in")}
                </button>
              )}
              <button className="danger small" onClick={() => delete_saved(address)}>
                {t("common.delete")}
              </button>
            </div>
          ))}
          {!adding && (
            <button className="text-button" onClick={() => setAdding(true)}>
              {t("apple_id.add_account")}
            </button>
          )}
        </div>
      )}
      {show_form && (
        <form className="login-form" onSubmit={submit}>
          {emails.length > 0 && <h3>{t("apple_id.new_login")}</h3>}
          <input
            className="text-field"
            type="text"
            autoComplete="username"
            autoCapitalize="off"
            spellCheck={false}
            dir="auto"
            placeholder={t("apple_id.email_placeholder")}
            value={email}
            onChange={(event) => setEmail(event.target.value)}
          />
          <input
            className="text-field"
            type="password"
            autoComplete="current-password"
            placeholder={t("apple_id.password_placeholder")}
            value={password}
            onChange={(event) => setPassword(event.target.value)}
          />
          {noKeyring ? (
            <p className="muted">{t("apple_id.no_keyring_available")}</p>
          ) : (
            <label className="check-row">
              <input type="checkbox" checked={remember} onChange={(event) => setRemember(event.target.checked)} />
              {t("apple_id.save_credentials")}
            </label>
          )}
          <div className="button-row">
            <button className="primary" type="submit">
              {t("apple_id.login")}
            </button>
            {adding && emails.length > 0 && (
              <button className="secondary" type="button" onClick={() => setAdding(false)}>
                {t("common.cancel")}
              </button>
            )}
          </div>
        </form>
      )}

      <Modal open={twoFactorOpen} layer={LAYER.prompt} title={t("apple_id.two_factor_title")}>
        <form onSubmit={submit_code}>
          <p>{t("apple_id.two_factor_prompt")}</p>
          <input
            className="text-field"
            data-autofocus
            inputMode="numeric"
            autoComplete="one-time-code"
            placeholder={t("apple_id.verification_placeholder")}
            value={code}
            onChange={(event) => setCode(event.target.value)}
          />
          <button className="primary full" type="submit">
            {t("apple_id.submit")}
          </button>
        </form>
      </Modal>

      <Modal open={certificates !== null} layer={LAYER.prompt} title={t("apple_id.max_certs_title")}>
        <p>{t("apple_id.max_certs_desc")}</p>
        <button className="text-button" onClick={() => setShowList(!showList)}>
          {showList ? t("apple_id.hide_certificate_list") : t("apple_id.choose_what_to_revoke")}
        </button>
        {showList && (
          <ul className="cert-list">
            {(certificates ?? []).map((certificate, index) => {
              const serial = certificate.serialNumber ?? "";
              const ticked = chosen.includes(serial);
              const toggle = () =>
                setChosen((current) => (ticked ? current.filter((entry) => entry !== serial) : [...current, serial]));
              return (
                <li key={certificate.certificateId ?? `${serial}-${index}`}>
                  <label className="check-row">
                    <input type="checkbox" checked={ticked} onChange={toggle} />
                    <bdi>{`${certificate.name ?? ""} - ${certificate.machineName ?? ""}`}</bdi>
                  </label>
                </li>
              );
            })}
          </ul>
        )}
        <div className="button-row">
          <button className="primary" data-default onClick={() => answer_certificates(chosen)}>
            {t("apple_id.continue")}
          </button>
          <button className="secondary" onClick={() => answer_certificates(null)}>
            {t("common.cancel")}
          </button>
        </div>
      </Modal>
    </div>
  );
}
