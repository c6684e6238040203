import { describe, expect, it } from "vitest";
import { ROUTES } from "../app/routes";
import { initialStack, stackForSession } from "./router";
import { bySpecificity, matchRoute } from "./routes";

// However the features list their routes, the table matches the same way.
const shuffled = bySpecificity([...ROUTES].reverse());

describe("route table", () => {
  it.each([
    ["/", "index", {}],
    ["/session/abc", "session/[id]", { id: "abc" }],
    ["/session/recent", "session/recent", {}],
    ["/session/abc/info", "session/[id]/info", { id: "abc" }],
    ["/session/abc/message/m1", "session/[id]/message/[messageId]", { id: "abc", messageId: "m1" }],
    ["/artifacts/new", "artifacts/new", {}],
    ["/artifacts/a1", "artifacts/[id]", { id: "a1" }],
    ["/artifacts/edit/a1", "artifacts/edit/[id]", { id: "a1" }],
    ["/settings", "settings/index", {}],
    ["/settings/voice/language", "settings/voice/language", {}],
    ["/inbox/", "inbox/index", {}],
    ["/terminal", "terminal/index", {}],
    ["/dev/composer", "dev/composer", {}],
    ["/dev/logs/x", "dev/[...rest]", { rest: "logs/x" }],
  ])("%s is %s", (path, pattern, params) => {
    for (const table of [ROUTES, shuffled]) {
      const m = matchRoute(path, table);
      expect(m?.route.pattern).toBe(pattern);
      expect(m?.params).toEqual(params);
    }
  });

  it("knows no screen for unknown paths", () => {
    expect(matchRoute("/nope", ROUTES)).toBeNull();
    expect(matchRoute("/session/a/b/c/d", ROUTES)).toBeNull();
  });

  it("has one entry per pattern", () => {
    expect(new Set(ROUTES.map((r) => r.pattern)).size).toBe(ROUTES.length);
  });

  it("loads every built screen's code", async () => {
    const built = ROUTES.filter((r) => r.screen);
    expect(built.map((r) => r.pattern)).toEqual(
      expect.arrayContaining(["index", "settings/account", "settings/appearance", "terminal/connect", "terminal/index", "restore/index", "restore/manual", "server"]),
    );
    await Promise.all(built.map((r) => r.screen!.preload()));
    // Loading every screen cold transforms most of the app: slow on a busy machine.
  }, 30_000);
});

describe("screen stack", () => {
  it("keeps a saved stack only when it ends at the address", () => {
    expect(initialStack({ qv: { stack: ["/", "/settings"], pushed: true } }, "/settings")).toEqual({ stack: ["/", "/settings"], pushed: true });
    expect(initialStack({ qv: { stack: ["/", "/settings"], pushed: true } }, "/inbox")).toEqual({ stack: ["/", "/inbox"], pushed: false });
    expect(initialStack(null, "/")).toEqual({ stack: ["/"], pushed: false });
    expect(initialStack({ qv: { stack: ["javascript:1"] } }, "/")).toEqual({ stack: ["/"], pushed: false });
  });

  it("replaces an open session screen instead of stacking a second one", () => {
    expect(stackForSession(["/"], "a")).toEqual({ stack: ["/", "/session/a"], replaced: false });
    expect(stackForSession(["/", "/session/a", "/session/a/info"], "b")).toEqual({ stack: ["/", "/session/b"], replaced: true });
    expect(stackForSession(["/", "/session/recent"], "b")).toEqual({ stack: ["/", "/session/recent", "/session/b"], replaced: false });
  });
});
