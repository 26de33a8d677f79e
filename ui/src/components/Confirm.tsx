import { createContext, useCallback, useContext, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { LAYER, Modal } from "./Modal";

type Confirm = (title: string, message: string, on_confirm: () => void, on_cancel?: () => void) => void;

interface Pending {
  title: string;
  message: string;
  on_confirm: () => void;
  on_cancel?: () => void;
}

const ConfirmContext = createContext<Confirm>(() => {});

export function useConfirm(): Confirm {
  return useContext(ConfirmContext);
}

export function ConfirmProvider({ children }: { children: ReactNode }) {
  const { t } = useTranslation();
  const [pending, setPending] = useState<Pending | null>(null);
  const confirm = useCallback<Confirm>((title, message, on_confirm, on_cancel) => {
    setPending({ title, message, on_confirm, on_cancel });
  }, []);
  const cancel = () => {
    pending?.on_cancel?.();
    setPending(null);
  };
  return (
    <ConfirmContext.Provider value={confirm}>
      {children}
      <Modal open={pending !== null} layer={LAYER.confirm} title={pending?.title} onClose={cancel}>
        <p>{pending?.message}</p>
        <div className="button-row">
          <button
            className="primary"
            data-default
            onClick={() => {
              pending?.on_confirm();
              setPending(null);
            }}
          >
            {t("dialog.confirm")}
          </button>
          <button className="secondary" onClick={cancel}>
            {t("dialog.cancel")}
          </button>
        </div>
      </Modal>
    </ConfirmContext.Provider>
  );
}
