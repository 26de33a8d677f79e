import { useEffect, useId, useRef, type KeyboardEvent as ReactKeyboardEvent, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { useTranslation } from "react-i18next";
import { is_tab } from "./keys";

interface Entry {
  layer: number;
  element: () => HTMLElement | null;
  escape: () => void;
}

// Open modals, in opening order; the topmost one holds the keyboard.
const stack: Entry[] = [];

function topmost(): Entry | undefined {
  let top: Entry | undefined;
  for (const entry of stack) if (!top || entry.layer >= top.layer) top = entry;
  return top;
}

const FOCUSABLE =
  'button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), a[href], [tabindex]:not([tabindex="-1"])';

/** The elements Tab reaches inside `root`, in document order. */
export function focusable_inside(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((element) => !element.closest("[hidden], [inert]"));
}

// Toasts stay reachable while a modal is open: they announce and close themselves.
const outside_allowed = (target: Element) => target.closest("[data-sonner-toaster]") !== null;

if (typeof window !== "undefined") {
  window.addEventListener("keydown", (event) => {
    const top = topmost();
    if (!top) return;
    if (event.key === "Escape") {
      event.preventDefault();
      top.escape();
      return;
    }
    if (!is_tab(event)) return;
    // Tab cycles inside the topmost modal.
    const root = top.element();
    if (!root) return;
    const items = focusable_inside(root);
    const active = document.activeElement as HTMLElement | null;
    if (active && !root.contains(active) && outside_allowed(active)) return;
    event.preventDefault();
    if (items.length === 0) {
      root.focus();
      return;
    }
    const index = active ? items.indexOf(active) : -1;
    const next = event.shiftKey
      ? index <= 0
        ? items[items.length - 1]
        : items[index - 1]
      : index < 0 || index === items.length - 1
        ? items[0]
        : items[index + 1];
    // The key press moved the focus, so it shows its ring: WebKit draws none for a script's
    // focus once a click has focused something, until the next key.
    next.focus({ focusVisible: true });
  });
  // Focus that lands behind the topmost modal (a click on the page below) goes back into it.
  document.addEventListener("focusin", (event) => {
    const root = topmost()?.element();
    const target = event.target as Element | null;
    if (!root || !target || root.contains(target) || outside_allowed(target)) return;
    root.focus();
  });
}

export const LAYER = { window: 10, progress: 20, prompt: 30, confirm: 40, logs: 50, error: 60 } as const;

// A key press inside these acts on the element itself, never on the dialog's default button.
const OWN_ENTER =
  'button, a, input, select, textarea, [role="button"], [role="link"], [role="option"], [role="listbox"], [role="checkbox"], [contenteditable="true"]';

interface ModalProps {
  open: boolean;
  layer: number;
  /** Close button and Escape; without it the modal closes only through its own buttons. */
  onClose?: () => void;
  title?: ReactNode;
  label?: string;
  wide?: boolean;
  className?: string;
  /** Content placed beside the heading. */
  headExtra?: ReactNode;
  children: ReactNode;
}

/**
 * A dialog above the page. Opening moves the focus into it (onto an element marked
 * data-autofocus, else onto the dialog itself); Tab stays inside; closing gives the focus back
 * to where it was. Enter outside any control presses the button marked data-default.
 */
export function Modal({ open, layer, onClose, title, label, wide, className, headExtra, children }: ModalProps) {
  const { t } = useTranslation();
  const heading = useId();
  const dialog = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;

  useEffect(() => {
    if (!open) return;
    const before = document.activeElement as HTMLElement | null;
    const entry: Entry = { layer, element: () => dialog.current, escape: () => close.current?.() };
    stack.push(entry);
    const root = dialog.current;
    const first = root?.querySelector<HTMLElement>("[data-autofocus]");
    (first ?? root)?.focus({ preventScroll: first === null });
    return () => {
      const index = stack.indexOf(entry);
      if (index >= 0) stack.splice(index, 1);
      // The focus goes back unless it has moved on to something else meanwhile.
      const now = document.activeElement;
      const lost = now === null || now === document.body || (root !== null && root.contains(now));
      if (lost && before && before !== document.body && before.isConnected) before.focus({ preventScroll: true });
      else if (lost) topmost()?.element()?.focus();
    };
  }, [open, layer]);

  const on_key_down = (event: ReactKeyboardEvent<HTMLDivElement>) => {
    if (event.key !== "Enter" || event.defaultPrevented || event.nativeEvent.isComposing) return;
    const target = event.target as HTMLElement;
    if (target.closest(OWN_ENTER)) return;
    const button = dialog.current?.querySelector<HTMLButtonElement>("[data-default]");
    event.preventDefault();
    if (button && !button.disabled) button.click();
  };

  if (!open) return null;
  const named = title !== undefined && title !== null && title !== "";
  // Rendered at the end of the body, so a modal owned by a collapsed panel still shows.
  return createPortal(
    <div className="backdrop" style={{ zIndex: layer * 10 }}>
      <div
        ref={dialog}
        className={`modal ${wide ? "modal-wide" : ""} ${className ?? ""}`}
        role="dialog"
        aria-modal="true"
        tabIndex={-1}
        aria-labelledby={named && !label ? heading : undefined}
        aria-label={label}
        onKeyDown={on_key_down}
      >
        {(named || onClose || headExtra) && (
          <div className="modal-head">
            <h2 id={heading}>{title}</h2>
            {headExtra}
            {onClose && (
              <button className="icon-button" aria-label={t("main.close")} onClick={onClose}>
                ×
              </button>
            )}
          </div>
        )}
        {children}
      </div>
    </div>,
    document.body,
  );
}
