import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";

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

export function Dropdown({ label, options, value, onChange, custom }: DropdownProps) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [upwards, setUpwards] = useState(false);
  const is_custom = custom !== undefined && !options.some((option) => option.value === value);
  const [remembered, setRemembered] = useState(is_custom ? value : (custom?.defaultValue ?? ""));
  const [editing, setEditing] = useState(is_custom);
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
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
    const escape = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        event.stopPropagation();
        setOpen(false);
      }
    };
    document.addEventListener("mousedown", outside);
    window.addEventListener("keydown", escape, true);
    return () => {
      document.removeEventListener("mousedown", outside);
      window.removeEventListener("keydown", escape, true);
    };
  }, [open]);

  useEffect(() => {
    if (editing && is_custom) field.current?.focus();
  }, [editing, is_custom]);

  const show = () => {
    const rect = button.current?.getBoundingClientRect();
    if (rect) {
      const below = window.innerHeight - rect.bottom;
      setUpwards(below < LIST_ROOM && rect.top > below);
    }
    setOpen(true);
  };

  const use_custom = () => {
    onChange(remembered || custom?.defaultValue || "");
    setEditing(true);
    setOpen(false);
  };

  const selected = options.find((option) => option.value === value);
  const custom_label = custom?.label ?? t("dropdown.custom");
  const shown = selected ? selected.label : is_custom ? value : t("dropdown.select");

  return (
    <div className="dropdown" ref={root}>
      <label className="field-label">{label}</label>
      <button
        ref={button}
        className="dropdown-button"
        aria-haspopup="listbox"
        aria-expanded={open}
        onClick={() => (open ? setOpen(false) : show())}
        onKeyDown={(event) => {
          if ((event.key === "ArrowDown" || event.key === "Enter") && !open) {
            event.preventDefault();
            show();
          }
        }}
      >
        {shown}
      </button>
      {open && (
        <ul className={`dropdown-list ${upwards ? "upwards" : ""}`} role="listbox">
          {options.map((option) => (
            <li
              key={option.value}
              role="option"
              aria-selected={option.value === value}
              onClick={() => {
                onChange(option.value);
                setEditing(false);
                setOpen(false);
              }}
            >
              {option.label}
              {option.value === value && <span className="check">✓</span>}
            </li>
          ))}
          {custom && (
            <li role="option" aria-selected={is_custom} onClick={use_custom}>
              {remembered ? `${custom_label} (${remembered})` : custom_label}
              {is_custom && <span className="check">✓</span>}
            </li>
          )}
        </ul>
      )}
      {custom && is_custom && editing && (
        <input
          ref={field}
          className="text-field"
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
