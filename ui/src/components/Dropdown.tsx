import { useEffect, useId, useRef, useState, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { is_tab } from "./keys";

export interface Option {
  value: string;
  label: string;
}

export interface CustomEntry {
  defaultValue: string;
  placeholder?: string;
  label?: string;
  toggleLabel?: string;
  backLabel?: string;
}

interface DropdownProps {
  label: string;
  options: Option[];
  value: string;
  onChange: (value: string) => void;
  custom?: CustomEntry;
}

// Below this many pixels under the button the list opens upwards, when there is more room above.
const LIST_ROOM = 274;

/**
 * A button that opens a list box. From the keyboard: Arrow Down, Arrow Up, Enter or Space on
 * the button open the list; in the list the arrows, Home and End move, Enter or Space choose,
 * Escape closes and Tab closes and moves on.
 */
export function Dropdown({ label, options, value, onChange, custom }: DropdownProps) {
  const { t } = useTranslation();
  const id = useId();
  const [open, setOpen] = useState(false);
  const [upwards, setUpwards] = useState(false);
  const [active, setActive] = useState(0);
  const is_custom = custom !== undefined && !options.some((option) => option.value === value);
  const [remembered, setRemembered] = useState(is_custom ? value : (custom?.defaultValue ?? ""));
  const [editing, setEditing] = useState(is_custom);
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const field = useRef<HTMLInputElement>(null);

  // The remembered custom text follows the value while it is custom.
  useEffect(() => {
    if (is_custom) setRemembered(value);
  }, [is_custom, value]);

  useEffect(() => {
    if (!open) return;
    const outside = (event: MouseEvent) => {
      if (root.current && !root.current.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", outside);
    return () => document.removeEventListener("mousedown", outside);
  }, [open]);

  useEffect(() => {
    if (open) list.current?.focus();
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const item = list.current?.querySelector<HTMLElement>(`[data-index="${active}"]`);
    item?.scrollIntoView?.({ block: "nearest" });
  }, [open, active]);

  useEffect(() => {
    if (editing && is_custom) field.current?.focus();
  }, [editing, is_custom]);

  const selected_index = options.findIndex((option) => option.value === value);
  const entries = options.length + (custom ? 1 : 0);

  const show = () => {
    const rect = button.current?.getBoundingClientRect();
    if (rect) {
      const below = window.innerHeight - rect.bottom;
      setUpwards(below < LIST_ROOM && rect.top > below);
    }
    const current = selected_index >= 0 ? selected_index : is_custom ? options.length : 0;
    setActive(current);
    setOpen(true);
  };

  const hide = (focus_button: boolean) => {
    setOpen(false);
    if (focus_button) button.current?.focus();
  };

  const use_custom = () => {
    onChange(remembered || custom?.defaultValue || "");
    setEditing(true);
    setOpen(false);
  };

  const choose = (index: number) => {
    if (index < options.length) {
      onChange(options[index].value);
      setEditing(false);
      hide(true);
    } else if (custom) {
      use_custom();
    }
  };

  const on_button_key = (event: KeyboardEvent<HTMLButtonElement>) => {
    if (open) return;
    if (["ArrowDown", "ArrowUp", "Enter", " "].includes(event.key)) {
      event.preventDefault();
      show();
    }
  };

  const on_list_key = (event: KeyboardEvent<HTMLUListElement>) => {
    const last = entries - 1;
    switch (is_tab(event) ? "Tab" : event.key) {
      case "ArrowDown":
        setActive((index) => Math.min(last, index + 1));
        break;
      case "ArrowUp":
        setActive((index) => Math.max(0, index - 1));
        break;
      case "Home":
      case "PageUp":
        setActive(0);
        break;
      case "End":
      case "PageDown":
        setActive(last);
        break;
      case "Enter":
      case " ":
        choose(active);
        break;
      case "Escape":
        // Closes the list only, not the window around it.
        event.stopPropagation();
        hide(true);
        break;
      case "Tab":
        setOpen(false);
        return;
      default:
        return;
    }
    event.preventDefault();
  };

  const selected = options[selected_index];
  const custom_label = custom?.label ?? t("dropdown.custom");
  const shown = selected ? selected.label : is_custom ? value : t("dropdown.select");
  const label_id = `${id}-label`;
  const list_id = `${id}-list`;
  const option_id = (index: number) => `${id}-option-${index}`;

  return (
    <div className="dropdown" ref={root}>
      <span className="field-label" id={label_id}>
        {label}
      </span>
      <button
        ref={button}
        id={`${id}-button`}
        className="dropdown-button"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? list_id : undefined}
        aria-labelledby={`${label_id} ${id}-button`}
        onClick={() => (open ? hide(false) : show())}
        onKeyDown={on_button_key}
      >
        <bdi>{shown}</bdi>
      </button>
      {open && (
        <ul
          ref={list}
          id={list_id}
          className={`dropdown-list ${upwards ? "upwards" : ""}`}
          role="listbox"
          tabIndex={-1}
          aria-labelledby={label_id}
          aria-activedescendant={option_id(active)}
          onKeyDown={on_list_key}
        >
          {options.map((option, index) => (
            <li
              key={option.value}
              id={option_id(index)}
              data-index={index}
              role="option"
              aria-selected={option.value === value}
              className={index === active ? "active" : undefined}
              onMouseMove={() => setActive(index)}
              onClick={() => choose(index)}
            >
              <bdi>{option.label}</bdi>
              {option.value === value && (
                <span className="check" aria-hidden="true">
                  ✓
                </span>
              )}
            </li>
          ))}
          {custom && (
            <li
              id={option_id(options.length)}
              data-index={options.length}
              role="option"
              aria-selected={is_custom}
              className={active === options.length ? "active" : undefined}
              onMouseMove={() => setActive(options.length)}
              onClick={use_custom}
            >
              <span>
                {custom_label}
                {remembered && (
                  <>
                    {" "}
                    (<bdi>{remembered}</bdi>)
                  </>
                )}
              </span>
              {is_custom && (
                <span className="check" aria-hidden="true">
                  ✓
                </span>
              )}
            </li>
          )}
        </ul>
      )}
      {custom && is_custom && editing && (
        <input
          ref={field}
          className="text-field"
          dir="ltr"
          aria-labelledby={label_id}
          placeholder={custom.placeholder ?? t("dropdown.custom_value")}
          value={value}
          onChange={(event) => onChange(event.target.value)}
        />
      )}
      {custom && (
        <button
          className="text-button"
          onClick={() => {
            if (is_custom) {
              onChange(options[0]?.value ?? "");
              setEditing(false);
            } else use_custom();
          }}
        >
          {is_custom
            ? (custom.backLabel ?? t("dropdown.back_preset_options"))
            : (custom.toggleLabel ?? t("dropdown.use_custom_value"))}
        </button>
      )}
    </div>
  );
}
