import { useTranslation } from "react-i18next";
import { is_finished, step_status, type OperationState, type StepStatus } from "../logic/operation";
import { copy_error, ErrorDetails, SupportLine } from "./ErrorWindow";
import { LAYER, Modal } from "./Modal";
import { SuggestionList, useSuggestions } from "./Suggestions";

const ICONS: Record<StepStatus, string> = {
  failed: "✕",
  completed: "✓",
  started: "",
  waiting: "•",
  skipped: "–",
};

export function ProgressWindow({ state, onDismiss }: { state: OperationState | null; onDismiss: () => void }) {
  const { t } = useTranslation();
  const kinds = state?.failures.map((failure) => failure.extraDetails?.type ?? "") ?? [];
  const suggestions = useSuggestions(kinds);
  if (!state) return null;
  const { definition, failures } = state;
  const finished = is_finished(state);
  const failed = failures.length > 0;
  const heading =
    finished && !failed && definition.successTitle ? t(definition.successTitle) : t(definition.title);
  const first_message = failures[0]?.extraDetails?.message;
  return (
    <Modal
      open
      layer={LAYER.progress}
      title={heading}
      onClose={finished ? onDismiss : undefined}
      className="progress-window"
    >
      <p className="muted">
        {!finished ? t("operation.please_wait") : failed ? t("operation.failed") : t("operation.completed")}
      </p>
      <ol className="steps">
        {definition.steps.map((step) => {
          const status = step_status(state, step.id);
          const failure = failures.find((entry) => entry.stepId === step.id);
          return (
            <li key={step.id} className={`step step-${status}`} data-status={status}>
              <span className={`step-icon icon-${status}`} aria-hidden="true">
                {status === "started" ? <span className="spinner" /> : ICONS[status]}
              </span>
              <div className="step-body">
                <span>{t(step.title)}</span>
                {failure && <ErrorDetails message={failure.extraDetails?.message ?? ""} />}
              </div>
            </li>
          );
        })}
      </ol>
      {finished && !failed && definition.successMessage && <p className="success">{t(definition.successMessage)}</p>}
      {finished && failed && (
        <>
          <SuggestionList items={suggestions} />
          {!kinds.includes("underage") && <SupportLine />}
          <button
            className="secondary full"
            onClick={() => copy_error(first_message, t("common.no_error"), t("common.copied_success"))}
          >
            {t("operation.copy_error_clipboard")}
          </button>
        </>
      )}
      {finished && (
        <button className="primary full" data-default onClick={onDismiss}>
          {t("common.dismiss")}
        </button>
      )}
    </Modal>
  );
}
