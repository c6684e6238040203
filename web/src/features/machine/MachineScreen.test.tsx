// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { click, dialogs, fakeCore, hello, mountApp, pressDialog, settle, type, UserError, type Handler, type Mounted } from "../../testing/fakeCore";

let app: Mounted | null = null;
afterEach(() => {
  app?.unmount();
  app = null;
  window.history.replaceState(null, "", "/");
});

const machine = (fields: Record<string, unknown> = {}) => ({
  id: "m1", seq: 1, createdAt: 1, updatedAt: 1, active: true, activeAt: 0, metadataVersion: 4, daemonState: null, daemonStateVersion: 2,
  metadata: { host: "devbox", homeDir: "/home/dev", displayName: "Old" }, ...fields,
});
const session = (id: string, path: string) => ({ id, updatedAt: 1, createdAt: 1, presence: 1, metadata: { path, machineId: "m1" } });

async function open(handlers: Record<string, Handler>, m = machine(), sessions: Record<string, unknown> = {}) {
  window.history.replaceState(null, "", "/machine/m1");
  const store = { sessions, machines: { m1: m }, sessionListViewData: [], isDataReady: true };
  const core = fakeCore({ hello: hello({ auth: { status: "signedIn", error: null }, store }), "machines.refresh": () => ({}), ...handlers });
  app = await mountApp(core.client);
  return { core, app };
}

describe("machine screen", { timeout: 30000 }, () => {
  it("asks before creating a missing folder, then starts the session there", async () => {
    const answers = [{ type: "requestToApproveDirectoryCreation", directory: "/home/dev/new" }, { type: "success", sessionId: "new-1" }];
    const { core, app } = await open({ "machine.spawnNewSession": () => answers.shift() });
    await type(app.q("launcher-path"), "~/new");
    await click(app.q("launcher-start"));
    expect(dialogs(app.container)).toEqual([["Create Directory?", "The directory '/home/dev/new' does not exist. Would you like to create it?", "Cancel", "Create"]]);
    await pressDialog(app.container, "Create");
    await settle();
    expect(core.params["machine.spawnNewSession"]).toEqual([
      { machineId: "m1", directory: "/home/dev/new", approvedNewDirectoryCreation: false },
      { machineId: "m1", directory: "/home/dev/new", approvedNewDirectoryCreation: true },
    ]);
    expect(window.location.pathname).toBe("/session/new-1");
  });

  it("explains a spawn failure of the daemon, and renames with a blank answer by dropping the custom name", async () => {
    const { core, app } = await open({
      "machine.spawnNewSession": () => {
        throw new UserError("RPC: Failed to spawn session: timeout");
      },
      "machine.updateMetadata": () => ({ version: 5, metadata: {} }),
    });
    await type(app.q("launcher-path"), "/srv");
    await click(app.q("launcher-start"));
    expect(dialogs(app.container)).toEqual([["Error", "Failed to start session. Make sure the daemon is running on the target machine.", "OK"]]);
    await pressDialog(app.container, "OK");

    await click(app.q("machine-rename"));
    await type(app.container.querySelector(".dialog-input"), "   ");
    await pressDialog(app.container, "Rename");
    await settle();
    expect(core.params["machine.updateMetadata"]).toEqual([{ machineId: "m1", metadata: { host: "devbox", homeDir: "/home/dev" }, expectedVersion: 4 }]);
    expect(dialogs(app.container)).toEqual([["Success", "Machine renamed successfully", "OK"]]);
  });

  it("shows five known folders until expanded, and no 1970 for a machine never seen", async () => {
    const sessions = Object.fromEntries(["a", "b", "c", "d", "e", "f", "g"].map((x) => [x, session(x, `/home/dev/${x}`)]));
    const { app } = await open({}, machine({ active: false }), sessions);
    expect(app.container.querySelectorAll("[data-testid=launcher-folder]").length).toBe(5);
    expect(app.q("launcher-toggle")?.textContent).toBe("Show all (7 paths)");
    await click(app.q("launcher-toggle"));
    expect(app.container.querySelectorAll("[data-testid=launcher-folder]").length).toBe(7);
    expect(app.q("machine-offline-help")).not.toBeNull();
    expect(app.container.textContent).toContain("Last SeenNever");
    expect(app.container.textContent).not.toContain("1970");
  });
});
