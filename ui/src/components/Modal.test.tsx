import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { setup_i18n } from "../i18n";
import { LAYER, Modal } from "./Modal";

beforeAll(async () => {
  await setup_i18n();
});

afterEach(cleanup);

const tab = (shift = false) => fireEvent.keyDown(document.activeElement ?? document.body, { key: "Tab", shiftKey: shift });
const focused = () => (document.activeElement as HTMLElement | null)?.textContent ?? null;

function Harness({ onDefault = () => {}, closable = true }: { onDefault?: () => void; closable?: boolean }) {
  const [open, setOpen] = useState(false);
  const [second, setSecond] = useState(false);
  return (
    <>
      <button onClick={() => setOpen(true)}>Open</button>
      <button>Behind</button>
      <Modal open={open} layer={LAYER.window} title="First" onClose={closable ? () => setOpen(false) : undefined}>
        <p>Text</p>
        <button onClick={() => setSecond(true)}>Stack</button>
        <button data-default onClick={onDefault}>
          Go
        </button>
      </Modal>
      <Modal open={second} layer={LAYER.confirm} title="Second" onClose={() => setSecond(false)}>
        <button data-autofocus>Inner</button>
      </Modal>
    </>
  );
}

describe("modal focus", () => {
  it("moves the focus in, cycles Tab inside and gives the focus back on closing", () => {
    render(<Harness />);
    const opener = screen.getByText("Open");
    opener.focus();
    fireEvent.click(opener);
    expect(document.activeElement).toBe(screen.getByRole("dialog", { name: "First" }));
    const order: (string | null)[] = [];
    for (let press = 0; press < 4; press++) {
      tab();
      order.push(focused());
    }
    // The close button, the two buttons, then round again; never the page behind.
    expect(order).toEqual(["×", "Stack", "Go", "×"]);
    tab(true);
    expect(focused()).toBe("Go");
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it("takes Shift+Tab as WebKitGTK names it and asks for the focus ring", () => {
    render(<Harness />);
    fireEvent.click(screen.getByText("Open"));
    const focus = vi.spyOn(HTMLElement.prototype, "focus");
    tab();
    expect(focused()).toBe("×");
    // GDK's ISO_Left_Tab reaches the page as an unidentified key on the Tab key.
    fireEvent.keyDown(document.activeElement!, { key: "Unidentified", code: "Tab", shiftKey: true });
    expect(focused()).toBe("Go");
    fireEvent.keyDown(document.activeElement!, { key: "Unidentified", code: "Tab", shiftKey: true });
    expect(focused()).toBe("Stack");
    expect(focus.mock.calls.map((call) => call[0])).toEqual([
      { focusVisible: true },
      { focusVisible: true },
      { focusVisible: true },
    ]);
    // Another unidentified key moves nothing.
    fireEvent.keyDown(document.activeElement!, { key: "Unidentified", code: "KeyQ" });
    expect(focused()).toBe("Stack");
    focus.mockRestore();
  });

  it("closes only the topmost of two with Escape, each giving the focus back", () => {
    render(<Harness />);
    fireEvent.click(screen.getByText("Open"));
    const stack = screen.getByText("Stack");
    stack.focus();
    fireEvent.click(stack);
    expect(focused()).toBe("Inner");
    tab();
    // The second modal holds Tab alone.
    expect(["Inner", "×"]).toContain(focused());
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("dialog", { name: "Second" })).toBeNull();
    expect(screen.getByRole("dialog", { name: "First" })).toBeTruthy();
    expect(document.activeElement).toBe(stack);
  });

  it("presses the default button on Enter outside a control, once, and never on a control", () => {
    const go = vi.fn();
    render(<Harness onDefault={go} />);
    fireEvent.click(screen.getByText("Open"));
    fireEvent.keyDown(screen.getByRole("dialog", { name: "First" }), { key: "Enter" });
    expect(go).toHaveBeenCalledTimes(1);
    fireEvent.keyDown(screen.getByText("Text"), { key: "Enter" });
    expect(go).toHaveBeenCalledTimes(2);
    // On another button Enter is that button's own.
    fireEvent.keyDown(screen.getByText("Stack"), { key: "Enter" });
    expect(go).toHaveBeenCalledTimes(2);
  });

  it("ignores Escape when the modal may only close through its buttons", () => {
    render(<Harness closable={false} />);
    fireEvent.click(screen.getByText("Open"));
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.getByRole("dialog", { name: "First" })).toBeTruthy();
  });

  it("takes the focus back when it lands on the page behind", () => {
    render(<Harness />);
    fireEvent.click(screen.getByText("Open"));
    act(() => screen.getByText("Behind").focus());
    expect(document.activeElement).toBe(screen.getByRole("dialog", { name: "First" }));
  });
});
