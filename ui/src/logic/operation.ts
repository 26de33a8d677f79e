import { as_app_error, reason_text, type AppError, type OperationEvent } from "./types";

export interface OperationStep {
  id: string;
  title: string;
}

export interface OperationDefinition {
  id: string;
  title: string;
  successTitle?: string;
  successMessage?: string;
  steps: OperationStep[];
}

export interface StepFailure {
  stepId: string;
  extraDetails: AppError | null;
}

export interface OperationState {
  definition: OperationDefinition;
  started: string[];
  completed: string[];
  failures: StepFailure[];
}

export const OPERATIONS = {
  install_palomire: {
    id: "install_palomire",
    title: "operations.install_palomire_title",
    successTitle: "operations.install_palomire_success_title",
    successMessage: "operations.install_palomire_success_message",
    steps: [
      { id: "download", title: "operations.install_palomire_step_download" },
      { id: "install", title: "operations.install_palomire_step_install" },
      { id: "pairing", title: "operations.install_palomire_step_pairing" },
      { id: "devmode", title: "operations.install_palomire_step_devmode" },
    ],
  },
  refresh_palomire: {
    id: "refresh_palomire",
    title: "operations.refresh_palomire_title",
    successTitle: "operations.refresh_palomire_success_title",
    successMessage: "operations.refresh_palomire_success_message",
    steps: [
      { id: "download", title: "operations.install_palomire_step_download" },
      { id: "install", title: "operations.refresh_palomire_step_install" },
    ],
  },
  sideload: {
    id: "sideload",
    title: "operations.sideload_title",
    steps: [{ id: "install", title: "operations.sideload_step_install" }],
  },
} satisfies Record<string, OperationDefinition>;

export function new_operation(definition: OperationDefinition): OperationState {
  return { definition, started: [], completed: [], failures: [] };
}

export function apply_event(state: OperationState, event: OperationEvent): OperationState {
  switch (event.updateType) {
    case "started":
      return { ...state, started: [...state.started, event.stepId] };
    case "finished":
      return { ...state, completed: [...state.completed, event.stepId] };
    case "failed":
      return { ...state, failures: [...state.failures, { stepId: event.stepId, extraDetails: event.extraDetails }] };
    default:
      return state;
  }
}

export function is_finished(state: OperationState): boolean {
  const failed = state.failures.length;
  return (
    (failed > 0 && state.started.length === state.completed.length + failed) ||
    state.completed.length === state.definition.steps.length
  );
}

export type StepStatus = "failed" | "completed" | "started" | "waiting" | "skipped";

export function step_status(state: OperationState, step_id: string): StepStatus {
  if (state.failures.some((failure) => failure.stepId === step_id)) return "failed";
  if (state.completed.includes(step_id)) return "completed";
  if (state.started.includes(step_id)) return "started";
  return state.failures.length > 0 ? "skipped" : "waiting";
}

/**
 * The run's state after its command failed. When no step reported the failure (the command was
 * refused before its first step), the failure is put on the running step, or else the first step
 * not completed, so the window can finish and show it.
 */
export function fail_unreported(state: OperationState, reason: unknown): OperationState {
  if (state.failures.length > 0 || is_finished(state)) return state;
  const steps = state.definition.steps.map((step) => step.id);
  const running = state.started.find((id) => !state.completed.includes(id));
  const step = running ?? steps.find((id) => !state.completed.includes(id));
  if (step === undefined) return state;
  const extraDetails = as_app_error(reason) ?? { type: "", message: reason_text(reason) };
  return {
    ...state,
    started: state.started.includes(step) ? state.started : [...state.started, step],
    failures: [...state.failures, { stepId: step, extraDetails }],
  };
}
