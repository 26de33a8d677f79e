import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { setup_i18n } from "../i18n";
import { Dropdown } from "./Dropdown";

beforeAll(async () => {
  await setup_i18n();
});

afterEach(cleanup);

const OPTIONS = [
  { value: "a", label: "Alpha" },
  { value: "b", label: "Beta" },
  { value: "c", label: "Gamma" },
];

function Harness({ onChange, custom }: { onChange: (value: string) => void; custom?: boolean }) {
  const [value, setValue] = useState("b");
  return (
    <Dropdown
      label="Letter"
      options={OPTIONS}
      value={value}
      onChange={(next) => {
        setValue(next);
        onChange(next);
      }}
      custom={custom ? { defaultValue: "z.example.com", label: "Own" } : undefined}
    />
  );
}

const key = (element: Element, name: string) => fireEvent.keyDown(element, { key: name });
const active = () => {
  const list = screen.getByRole("listbox");
  return document.getElementById(list.getAttribute("aria-activedescendant") ?? "")?.textContent;
};

describe("drop-down from the keyboard", () => {
  it("opens on Arrow Down, moves with the arrows, Home and End, and chooses with Enter", () => {
    const change = vi.fn();
    render(<Harness onChange={change} />);
    const button = screen.getByRole("button", { name: "Letter Beta" });
    expect(button.getAttribute("aria-haspopup")).toBe("listbox");
    key(button, "ArrowDown");
    const list = screen.getByRole("listbox", { name: "Letter" });
    expect(button.getAttribute("aria-expanded")).toBe("true");
    expect(button.getAttribute("aria-controls")).toBe(list.id);
    expect(document.activeElement).toBe(list);
    expect(active()).toBe("Beta✓");
    key(list, "ArrowDown");
    expect(active()).toBe("Gamma");
    key(list, "ArrowDown");
    expect(active()).toBe("Gamma");
    key(list, "Home");
    expect(active()).toBe("Alpha");
    key(list, "ArrowUp");
    expect(active()).toBe("Alpha");
    key(list, "End");
    expect(active()).toBe("Gamma");
    key(list, "Enter");
    expect(change).toHaveBeenCalledWith("c");
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Letter Gamma" }));
    expect(screen.getByRole("button", { name: "Letter Gamma" }).getAttribute("aria-expanded")).toBe("false");
  });

  it("marks the chosen option selected", () => {
    render(<Harness onChange={() => {}} />);
    key(screen.getByRole("button", { name: "Letter Beta" }), "Enter");
    const selected = screen.getAllByRole("option").map((option) => option.getAttribute("aria-selected"));
    expect(selected).toEqual(["false", "true", "false"]);
  });

  it("closes on Escape without choosing, and the Escape goes no further", () => {
    const change = vi.fn();
    const window_escape = vi.fn();
    const on_key = (event: KeyboardEvent) => event.key === "Escape" && window_escape();
    window.addEventListener("keydown", on_key);
    render(<Harness onChange={change} />);
    key(screen.getByRole("button", { name: "Letter Beta" }), " ");
    key(screen.getByRole("listbox"), "ArrowDown");
    key(screen.getByRole("listbox"), "Escape");
    window.removeEventListener("keydown", on_key);
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(change).not.toHaveBeenCalled();
    expect(window_escape).not.toHaveBeenCalled();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Letter Beta" }));
  });

  it("closes on Tab and on Shift+Tab as WebKitGTK names it, without choosing", () => {
    const presses = [{ key: "Tab" }, { key: "Unidentified", code: "Tab", shiftKey: true }];
    for (const press of presses) {
      const change = vi.fn();
      render(<Harness onChange={change} />);
      key(screen.getByRole("button", { name: "Letter Beta" }), " ");
      key(screen.getByRole("listbox"), "ArrowDown");
      fireEvent.keyDown(screen.getByRole("listbox"), press);
      expect(screen.queryByRole("listbox")).toBeNull();
      expect(change).not.toHaveBeenCalled();
      cleanup();
    }
  });

  it("chooses with Space and reaches the custom entry at the end", () => {
    const change = vi.fn();
    render(<Harness onChange={change} custom />);
    key(screen.getByRole("button", { name: "Letter Beta" }), "ArrowUp");
    const list = screen.getByRole("listbox");
    key(list, "End");
    expect(active()).toBe("Own (z.example.com)");
    key(list, " ");
    expect(change).toHaveBeenCalledWith("z.example.com");
    expect(document.activeElement).toBe(screen.getByRole("textbox"));
  });
});
