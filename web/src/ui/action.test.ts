import { describe, expect, it } from "vitest";
import { BridgeError } from "../bridge/client";
import { actionErrorMessage, createActionRunner } from "./action";

describe("action runner", () => {
  it("runs once while a run is in flight, and again after it ends", async () => {
    let release!: () => void;
    let runs = 0;
    const marks: boolean[] = [];
    const runner = createActionRunner(
      () => {
        runs++;
        return new Promise<void>((r) => (release = r));
      },
      () => {},
      (m) => marks.push(m),
    );
    const first = runner.run();
    await runner.run();
    await runner.run();
    expect(runs).toBe(1);
    expect(runner.running).toBe(true);
    release();
    await first;
    expect(runner.running).toBe(false);
    const again = runner.run();
    release();
    await again;
    expect(runs).toBe(2);
    expect(marks).toEqual([true, false, true, false]);
  });

  it("reports a failure once, never retries, and clears the running mark", async () => {
    const errors: unknown[] = [];
    let runs = 0;
    const runner = createActionRunner(
      async () => {
        runs++;
        throw new BridgeError({ message: "Failed to connect terminal", user: true });
      },
      (e) => errors.push(e),
    );
    await runner.run();
    expect(runs).toBe(1);
    expect(errors).toHaveLength(1);
    expect(runner.running).toBe(false);
  });

  it.each([
    [new BridgeError({ message: "Invalid authentication URL", user: true }), "Invalid authentication URL"],
    [new BridgeError({ message: "socket closed", user: false }), "Unknown error"],
    [new BridgeError({ message: "", user: true }), "Unknown error"],
    [new Error("Invalid authentication URL"), "Unknown error"],
    ["a string", "Unknown error"],
    [undefined, "Unknown error"],
  ])("shows %o as %j", (error, shown) => {
    expect(actionErrorMessage(error, "Unknown error")).toBe(shown);
  });
});
