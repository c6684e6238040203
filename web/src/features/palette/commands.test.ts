import { describe, expect, it, vi } from "vitest";
import { buildCommands, filterCommands, flatten, isPaletteShortcut, moveSelection, recentSessions, type Command, type PaletteSession } from "./commands";

function deps(sessions: PaletteSession[] = []) {
  return { navigate: vi.fn(), navigateToSession: vi.fn(), logout: vi.fn(), sessions };
}

describe("command palette", () => {
  it("lists the commands in order, with up to five recent sessions before sign-out", () => {
    const sessions = Array.from({ length: 7 }, (_, i) => ({ id: `abcdef${i}xyz`, updatedAt: i, metadata: i === 6 ? { name: "Fix login", path: "/src/app" } : null }));
    const d = deps(sessions);
    const ids = buildCommands(d).map((c) => c.id);
    expect(ids).toEqual(["new-session", "sessions", "settings", "account", "connect", "session-abcdef6xyz", "session-abcdef5xyz", "session-abcdef4xyz", "session-abcdef3xyz", "session-abcdef2xyz", "sign-out"]);
    const [named, unnamed] = buildCommands(d).filter((c) => c.category === "Recent Sessions");
    expect([named.title, named.subtitle]).toEqual(["Fix login", "/src/app"]);
    expect([unnamed.title, unnamed.subtitle]).toEqual(["Session abcdef", "Switch to session"]);
    unnamed.action();
    expect(d.navigateToSession).toHaveBeenCalledWith("abcdef5xyz");
  });

  it("routes each fixed command", () => {
    const d = deps();
    const byId = Object.fromEntries(buildCommands(d).map((c) => [c.id, c]));
    for (const id of ["new-session", "sessions", "settings", "account", "connect"]) byId[id].action();
    expect(d.navigate.mock.calls.map((c) => c[0])).toEqual(["/new", "/", "/settings", "/settings/account", "/terminal/connect"]);
    byId["sign-out"].action();
    expect(d.logout).toHaveBeenCalledOnce();
  });

  it("groups by first appearance, uncategorised as General, or Results under a query", () => {
    const plain: Command = { id: "x", title: "Connect extras", icon: "", action: () => {} };
    const all = [...buildCommands(deps()), plain];
    expect(filterCommands(all, "").map((g) => g.category)).toEqual(["Sessions", "Navigation", "System", "General"]);
    expect(filterCommands(all, "connect").map((g) => [g.category, g.commands.map((c) => c.id)])).toEqual([
      ["Navigation", ["connect"]],
      ["Results", ["x"]],
    ]);
  });

  it("matches title or subtitle case-insensitively, and nothing for a stranger", () => {
    const all = buildCommands(deps());
    expect(flatten(filterCommands(all, "ACCOUNT")).map((c) => c.id)).toEqual(["account", "sign-out"]);
    expect(flatten(filterCommands(all, "chat history")).map((c) => c.id)).toEqual(["sessions"]);
    expect(filterCommands(all, "zzz")).toEqual([]);
  });

  it("moves the selection without wrapping", () => {
    expect(moveSelection(0, -1, 5)).toBe(0);
    expect(moveSelection(4, 1, 5)).toBe(4);
    expect(moveSelection(2, 1, 5)).toBe(3);
    expect(moveSelection(3, 1, 0)).toBe(0);
  });

  it("opens on Cmd+K and Ctrl+K only", () => {
    expect(isPaletteShortcut({ key: "k", metaKey: true, ctrlKey: false, altKey: false })).toBe(true);
    expect(isPaletteShortcut({ key: "K", metaKey: false, ctrlKey: true, altKey: false })).toBe(true);
    expect(isPaletteShortcut({ key: "k", metaKey: false, ctrlKey: false, altKey: false })).toBe(false);
    expect(isPaletteShortcut({ key: "j", metaKey: true, ctrlKey: false, altKey: false })).toBe(false);
  });

  it("takes the newest sessions", () => {
    expect(recentSessions([{ id: "a", updatedAt: 1 }, { id: "b", updatedAt: 3 }, { id: "c", updatedAt: 2 }]).map((s) => s.id)).toEqual(["b", "c", "a"]);
  });
});
