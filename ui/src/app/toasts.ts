import { toast } from "sonner";

type Err = (title: string, error: unknown) => string;

export interface ToastTexts<T> {
  loading: string;
  success: string | ((value: T) => string);
  error: string;
}

/** Runs `work` under a promise toast; a failure shows its title and opens the error window. */
export function with_toast<T>(work: Promise<T>, texts: ToastTexts<T>, err: Err): Promise<T> {
  toast.promise(work, {
    loading: texts.loading,
    success: (value: T) => (typeof texts.success === "function" ? texts.success(value) : texts.success),
    error: (error: unknown) => err(texts.error, error),
  });
  return work;
}
