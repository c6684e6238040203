import { describe, expect, it } from "vitest";
import type { Session } from "../../bridge/protocol";
import {
  compareVersions,
  eventText,
  formatPathRelativeToHome,
  isSessionRecoverable,
  osIcon,
  relativeTime,
  sandboxText,
  sessionName,
  sessionStatus,
  shortId,
  showCliPill,
  skipPermissionsText,
} from "./logic";

const session = (over: Partial<Session> = {}): Session =>
  ({
    id: "s1",
    seq: 1,
    createdAt: 0,
    updatedAt: 0,
    active: true,
    activeAt: 0,
    metadata: null,
    metadataVersion: 0,
    agentState: null,
    agentStateVersion: 0,
    dataEncryptionKey: null,
    thinking: false,
    thinkingAt: 0,
    presence: "online",
    draft: null,
    permissionMode: "default",
    ...over,
  }) as Session;

describe("session status", () => {
  it("takes the first matching row: offline, then waiting requests, then thinking", () => {
    const requests = { requests: { r1: { tool: "Bash", createdAt: 1 } } };
    expect(sessionStatus(session({ presence: 5, agentState: requests, thinking: true })).state).toBe("disconnected");
    expect(sessionStatus(session({ agentState: requests, thinking: true })).state).toBe("permission_required");
    expect(sessionStatus(session({ thinking: true })).state).toBe("thinking");
    const idle = sessionStatus(session());
    expect([idle.state, idle.isConnected, idle.shouldShowStatus]).toEqual(["waiting", true, false]);
  });
});

describe("names and paths", () => {
  it.each([
    [{ summary: { text: "Fix tests" }, path: "/home/a/p" }, "Fix tests"],
    [{ path: "/home/a/project/" }, "project"],
    [{}, "unknown"],
  ])("names %j as %s", (metadata, name) => expect(sessionName(session({ metadata }))).toBe(name));

  it.each([
    ["/home/a/p", "/home/a/", "~/p"],
    ["/home/a", "/home/a", "~"],
    ["/home/ab", "/home/a", "~/b"],
    ["/srv/x", "/home/a", "/srv/x"],
    ["/srv/x", null, "/srv/x"],
  ])("shows %s under home %s as %s", (path, home, shown) => expect(formatPathRelativeToHome(path, home)).toBe(shown));

  it("shortens long ids to their ends", () => {
    expect(shortId("0123456789abcdef0123456789abcdef0123")).toBe("01234567...cdef0123");
  });
});

describe("outdated CLI", () => {
  it.each([
    ["0.9.9", -1],
    ["0.9.12-beta", -1],
    ["0.10.0", 0],
    ["0.10.0-rc1", 0],
    ["0.10", 0],
    ["1.0.0", 1],
    ["0.9.x", null],
    ["", null],
    ["0..1", null],
  ])("compares %s with 0.10.0 as %s", (v, c) => expect(compareVersions(v, "0.10.0")).toBe(c));

  it("shows the pill until this machine acknowledged this very version", () => {
    const meta = { version: "0.9.9", machineId: "m1" };
    expect(showCliPill(meta, {})).toBe(true);
    expect(showCliPill(meta, { m1: "0.9.9" })).toBe(false);
    expect(showCliPill({ ...meta, version: "0.9.10" }, { m1: "0.9.9" })).toBe(true);
    expect(showCliPill({ machineId: "m1" }, {})).toBe(false);
    // a version with a part that is not a number never claims the CLI is old
    expect(showCliPill({ ...meta, version: "0.x.1" }, {})).toBe(false);
  });
});

describe("screen details", () => {
  it("picks the machine icon, darwin before win", () => {
    expect(["darwin", "Windows_NT", "linux", "plan9", undefined].map(osIcon)).toEqual(["laptop", "desktop", "terminal", "chip", "chip"]);
  });

  it("words events, with the epoch for a limit ending at 0", () => {
    expect(eventText({ type: "switch", mode: "plan" })).toBe("Switched to plan mode");
    expect(eventText({ type: "message", message: "Compacted" })).toBe("Compacted");
    const epoch = new Date(0).toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" });
    expect(eventText({ type: "limit-reached", endsAt: 0 })).toBe(`Usage limit reached until ${epoch}`);
    expect(eventText({ type: "limit-reached" })).toBe("Usage limit reached until unknown time");
    expect(eventText({ type: "other" })).toBe("Unknown event");
  });

  it("counts relative time down, and gives a date only past a week", () => {
    const now = Date.UTC(2026, 5, 15, 12);
    expect(relativeTime(now - 59_000, now)).toBe("just now");
    expect(relativeTime(now - 61_000, now)).toBe("1 minute ago");
    expect(relativeTime(now - 3 * 3600_000 - 1, now)).toBe("3 hours ago");
    expect(relativeTime(now - 6 * 86400_000, now)).toBe("6 days ago");
    expect(relativeTime(now - 30 * 86400_000, now, false)).toBe("30 days ago");
    expect(relativeTime(now - 30 * 86400_000, now)).not.toMatch(/ago/);
  });

  it("offers resume only for an inactive session with a provider id, never an archived one", () => {
    const meta = { machineId: "m", flavor: "claude", claudeSessionId: "c" };
    expect(isSessionRecoverable(session({ active: false, metadata: meta }))).toBe(true);
    expect(isSessionRecoverable(session({ active: true, metadata: meta }))).toBe(false);
    expect(isSessionRecoverable(session({ active: false, metadata: { ...meta, lifecycleState: "archived" } }))).toBe(false);
    expect(isSessionRecoverable(session({ active: false, metadata: { ...meta, flavor: "codex" } }))).toBe(false);
  });

  it("words the sandbox and the skip-permissions setting", () => {
    expect(sandboxText({ enabled: true, networkMode: "none" }, null)).toBe("Enabled | network=none");
    expect(sandboxText("strict", null)).toBe("strict");
    expect(sandboxText({ enabled: false }, null)).toBe("Disabled");
    expect(sandboxText({ workspaceRoot: "/h/w" }, "/h")).toBe("Enabled | workspace=~/w");
    expect(skipPermissionsText({ dangerouslySkipPermissions: false }, "yolo")).toBe("Disabled");
    expect(skipPermissionsText({}, "bypassPermissions")).toBe("Enabled");
    expect(skipPermissionsText({ sandbox: { enabled: true } }, "default")).toBe("Enabled");
    expect(skipPermissionsText({ flavor: "codex", sandbox: { enabled: true } }, "default")).toBe("Unknown");
  });
});
