import { createContext, useCallback, useContext, useState, type ReactNode } from "react";
import { Trans, useTranslation } from "react-i18next";
import { toast } from "sonner";
import { copy_text } from "../app/clipboard";
import { ISSUE_TRACKER_URL, SUPPORT_CHAT_URL } from "../app/links";
import { fenced, strip_leading_newlines, summary } from "../logic/errors";
import { as_app_error } from "../logic/types";
import { isolated } from "./Isolated";
import { ExternalLink } from "./Link";
import { LAYER, Modal } from "./Modal";
import { Suggestions } from "./Suggestions";

interface Shown {
  title: string;
  kind: string;
  message: string;
}

type Err = (title: string, error: unknown) => string;

const ErrorContext = createContext<Err>((title) => title);

export function useErr(): Err {
  return useContext(ErrorContext);
}

/** A rejection as the window shows it: the {type, message} object, or a plain text as the message. */
function shown_error(title: string, error: unknown): Shown {
  const app_error = as_app_error(error);
  if (app_error) return { title, kind: app_error.type, message: app_error.message };
  if (error instanceof Error) return { title, kind: "", message: error.message };
  return { title, kind: "", message: typeof error === "string" ? error : JSON.stringify(error) ?? "" };
}

export function SupportLine() {
  return (
    <p className="support">
      <Trans
        i18nKey="error.support_message"
        components={{
          discord: <ExternalLink url={SUPPORT_CHAT_URL} />,
          github: <ExternalLink url={ISSUE_TRACKER_URL} />,
        }}
      />
    </p>
  );
}

export function ErrorDetails({ message }: { message: string }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const line = summary(message);
  const whole = strip_leading_newlines(message);
  if (line === null) return <pre className="error-text" dir="ltr">{whole}</pre>;
  return (
    <>
      <pre className="error-text" dir="ltr">{line}</pre>
      <button className="text-button" onClick={() => setOpen(!open)}>
        {t("common.more_details")} {open ? "▲" : "▼"}
      </button>
      {open && <pre className="error-text details" dir="ltr">{whole}</pre>}
    </>
  );
}

export async function copy_error(message: string | undefined, no_error: string, copied: string) {
  const text = message ? strip_leading_newlines(message) : no_error;
  try {
    await copy_text(fenced(text));
    toast.success(copied);
  } catch (error) {
    console.error("Unable to copy:", error);
  }
}

export function ErrorWindowProvider({ children }: { children: ReactNode }) {
  const { t } = useTranslation();
  const [shown, setShown] = useState<Shown | null>(null);
  const [serial, setSerial] = useState(0);
  const err = useCallback<Err>((title, error) => {
    console.error(title, error);
    setShown(shown_error(title, error));
    // A new error starts with its details collapsed.
    setSerial((value) => value + 1);
    return title;
  }, []);
  return (
    <ErrorContext.Provider value={err}>
      {children}
      <Modal
        open={shown !== null}
        layer={LAYER.error}
        onClose={() => setShown(null)}
        wide
        className="error-window"
        title={isolated(t, "error.title", { msg: shown?.title || t("error.unknown") })}
        headExtra={
          shown && (
            <button
              className="secondary small head-action"
              onClick={() => copy_error(shown.message, t("common.no_error"), t("common.copied_success"))}
            >
              {t("common.copy_to_clipboard")}
            </button>
          )
        }
      >
        {shown && (
          <div key={serial}>
            <ErrorDetails message={shown.message} />
            <Suggestions kind={shown.kind} />
            {shown.kind !== "underage" && <SupportLine />}
            <button className="primary full" data-default onClick={() => setShown(null)}>
              {t("common.dismiss")}
            </button>
          </div>
        )}
      </Modal>
    </ErrorContext.Provider>
  );
}
