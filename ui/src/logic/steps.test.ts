import { describe, expect, it } from "vitest";
import { click_row, open_row } from "./steps";

describe("setup rows", () => {
  it("opens the first row not done until the user chooses", () => {
    expect(open_row([false, false], null)).toBe(0);
    expect(open_row([true, false], null)).toBe(1);
    expect(open_row([true, true], null)).toBeNull();
  });

  it("keeps the first row not done open, closes any other open row, opens a clicked closed row", () => {
    expect(open_row([false, false], click_row([false, false], null, 0))).toBe(0);
    expect(open_row([true, false], click_row([true, false], null, 0))).toBe(0);
    expect(open_row([true, false], click_row([true, false], 0, 0))).toBeNull();
    expect(open_row([true, true], click_row([true, true], null, 1))).toBe(1);
    expect(open_row([true, true], click_row([true, true], 1, 1))).toBeNull();
  });
});
