import { useEffect, useId, useRef, type ReactNode } from "react";
import { createPortal } from "react-dom";

// Open modals, in opening order; Escape goes to the topmost one only.
const stack: { id: string; layer: number; escape: () => void }[] = [];

function topmost() {
  let top: (typeof stack)[number] | undefined;
  for (const entry of stack) if (!top || entry.layer >= top.layer) top = entry;
  return top;
}

if (typeof window !== "undefined") {
  window.addEventListener("keydown", (event) => {
    if (event.key !== "Escape") return;
    const top = topmost();
    if (!top) return;
    event.preventDefault();
    top.escape();
  });
}

export const LAYER = { window: 10, progress: 20, prompt: 30, confirm: 40, logs: 50, error: 60 } as const;

interface ModalProps {
  open: boolean;
  layer: number;
  /** Close button and Escape; without it the modal closes only through its own buttons. */
  onClose?: () => void;
  title?: ReactNode;
  label?: string;
  wide?: boolean;
  className?: string;
  children: ReactNode;
}

export function Modal({ open, layer, onClose, title, label, wide, className, children }: ModalProps) {
  const id = useId();
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    if (!open) return;
    const entry = { id, layer, escape: () => close.current?.() };
    stack.push(entry);
    return () => {
      const index = stack.indexOf(entry);
      if (index >= 0) stack.splice(index, 1);
    };
  }, [open, id, layer]);
  if (!open) return null;
  // Rendered at the end of the body, so a modal owned by a collapsed panel still shows.
  return createPortal(
    <div className="backdrop" style={{ zIndex: layer * 10 }}>
      <div
        className={`modal ${wide ? "modal-wide" : ""} ${className ?? ""}`}
        role="dialog"
        aria-modal="true"
        aria-label={label ?? (typeof title === "string" ? title : undefined)}
      >
        {(title || onClose) && (
          <div className="modal-head">
            <h2>{title}</h2>
            {onClose && (
              <button className="icon-button" aria-label="Close" onClick={onClose}>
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
