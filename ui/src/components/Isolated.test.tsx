import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { isolated } from "./Isolated";

// A stand-in for t(): fills {{name}} placeholders.
const t = (template: string) => (key: string, values?: Record<string, unknown>) =>
  key === "k" ? template.replace(/\{\{(\w+)\}\}/g, (_, name) => String(values?.[name] ?? "")) : key;

function shown(template: string, values: Record<string, string | number>) {
  const { container } = render(<p>{isolated(t(template), "k", values)}</p>);
  const paragraph = container.querySelector("p")!;
  return { text: paragraph.textContent, runs: [...paragraph.querySelectorAll("bdi")].map((bdi) => bdi.textContent) };
}

describe("isolated values", () => {
  it.each([
    { name: "a date inside a sentence", template: "Signed until {{date}}.", values: { date: "Sun, Dec 27" }, text: "Signed until Sun, Dec 27." },
    // An abbreviated month keeps one full stop, not two.
    { name: "a month that ends in a full stop", template: "Signiert bis {{date}}.", values: { date: "So., 27. Dez." }, text: "Signiert bis So., 27. Dez." },
    { name: "an ellipsis after a value", template: "Pairing with {{device}}...", values: { device: "Mr." }, text: "Pairing with Mr...." },
    { name: "two values", template: "{{available}}/{{max}} IDs Available", values: { available: 9, max: 10 }, text: "9/10 IDs Available" },
  ] as { name: string; template: string; values: Record<string, string | number>; text: string }[])("$name", ({ template, values, text }) => {
    const result = shown(template, values);
    expect(result.text).toBe(text);
    expect(result.runs).toEqual(Object.values(values).map(String));
  });

  it("shows a value with markup as text", () => {
    expect(shown("Install on {{device}}", { device: "<b>Mia</b>" })).toEqual({ text: "Install on <b>Mia</b>", runs: ["<b>Mia</b>"] });
  });
});
