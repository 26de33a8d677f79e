import { describe, expect, it } from "vitest";
import { apply_event, fail_unreported, is_finished, new_operation, OPERATIONS, step_status, type OperationState } from "./operation";

const failure = { type: "auth", message: "bad" };

function run(events: [string, string][]): OperationState {
  return events.reduce(
    (state, [updateType, stepId]) =>
      apply_event(state, { updateType, stepId, extraDetails: updateType === "failed" ? failure : null }),
    new_operation(OPERATIONS.install_palomire),
  );
}

describe("finished rule", () => {
  it.each([
    { name: "nothing yet", events: [], finished: false },
    { name: "first step running", events: [["started", "download"]], finished: false },
    { name: "three of four done", events: [["finished", "download"], ["finished", "install"], ["finished", "pairing"]], finished: false },
    { name: "all four done", events: [["finished", "download"], ["finished", "install"], ["finished", "pairing"], ["finished", "devmode"]], finished: true },
    { name: "failed while another step runs", events: [["started", "download"], ["started", "install"], ["failed", "install"]], finished: false },
    { name: "second step failed", events: [["started", "download"], ["finished", "download"], ["started", "install"], ["failed", "install"]], finished: true },
    { name: "unknown update types change nothing", events: [["progress", "download"]], finished: false },
  ] as { name: string; events: [string, string][]; finished: boolean }[])("$name", ({ events, finished }) => {
    expect(is_finished(run(events))).toBe(finished);
  });

  it("marks the steps after a failure as skipped", () => {
    const state = run([["started", "download"], ["failed", "download"]]);
    expect(OPERATIONS.install_palomire.steps.map((step) => step_status(state, step.id))).toEqual([
      "failed", "skipped", "skipped", "skipped",
    ]);
    expect(step_status(run([["started", "download"]]), "install")).toBe("waiting");
    expect(step_status(run([["started", "download"]]), "download")).toBe("started");
  });
});

describe("a command refused without a failed event", () => {
  it("fails the running step so the window finishes", () => {
    const state = fail_unreported(run([["started", "download"], ["finished", "download"], ["started", "install"]]), {
      type: "not_logged_in",
      message: "Not logged in",
    });
    expect(state.failures).toEqual([{ stepId: "install", extraDetails: { type: "not_logged_in", message: "Not logged in" } }]);
    expect(is_finished(state)).toBe(true);
  });

  it("fails the first step when none started, keeping a plain-text rejection as the message", () => {
    const state = fail_unreported(new_operation(OPERATIONS.sideload), "invalid args `appPath` for command `sideload_operation`: x");
    expect(state.started).toEqual(["install"]);
    expect(state.failures[0].extraDetails?.message).toContain("invalid args");
    expect(is_finished(state)).toBe(true);
  });

  it("keeps a failure the program already reported", () => {
    const reported = run([["started", "download"], ["failed", "download"]]);
    expect(fail_unreported(reported, { type: "misc", message: "other" })).toBe(reported);
  });
});
