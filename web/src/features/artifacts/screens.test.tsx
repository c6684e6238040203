// @vitest-environment jsdom
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { preloadScreens } from "../../app/routes";
import type { Artifact } from "../../bridge/protocol";
import { click, dialogs, fakeCore, hello, mountApp, pressDialog, settle, type, type Handler, type Mounted } from "../../testing/fakeCore";
import { baseOf, hasChanges, listedArtifacts } from "./model";

const art = (id: string, fields: Partial<Artifact> = {}): Artifact => ({
  id, title: `Title ${id}`, headerVersion: 1, bodyVersion: 1, seq: 1, createdAt: 1, updatedAt: 1, isDecrypted: true, ...fields,
});

const signedIn = (artifacts: Record<string, Artifact>, isDataReady = true) =>
  hello({ auth: { status: "signedIn", error: null }, store: { artifacts, isDataReady, socket: { status: "connected" } } });

let app: Mounted | null = null;
// The stand-in of the current test; handlers push store changes through it.
let core = fakeCore({});
beforeAll(() => preloadScreens(), 120_000);
beforeEach(() => window.history.replaceState(null, "", "/"));
afterEach(() => {
  app?.unmount();
  app = null;
});

async function open(path: string, artifacts: Record<string, Artifact>, handlers: Record<string, Handler> = {}) {
  window.history.replaceState(null, "", path);
  core = fakeCore({ hello: signedIn(artifacts), "artifacts.refresh": () => ({}), ...handlers });
  app = await mountApp(core.client);
  return { app };
}

describe("artifact rules", () => {
  it("lists non-drafts newest first and compares an edit with its base as trimmed-or-null fields", () => {
    const all = { a: art("a", { updatedAt: 5 }), b: art("b", { updatedAt: 9 }), d: art("d", { updatedAt: 20, draft: true }), n: art("n", { updatedAt: 7, draft: false }) };
    expect(listedArtifacts(all).map((a) => a.id)).toEqual(["b", "n", "a"]);
    const base = baseOf(art("x", { title: "T", body: null, sessions: ["s"], draft: false, headerVersion: 3, bodyVersion: 4 }));
    expect(base).toEqual({ title: "T", body: null, sessions: ["s"], draft: false, headerVersion: 3, bodyVersion: 4 });
    const cases: [string, string, boolean][] = [
      ["T", "", false],
      ["  T  ", "   ", false],
      ["T2", "", true],
      ["T", "text", true],
      ["", "", true],
    ];
    for (const [title, body, changed] of cases) expect(hasChanges(base, title, body), `${title}|${body}`).toBe(changed);
  });
});

describe("the artifact screens", () => {
  it("the list fetches on opening, shows titles or Untitled and opens one; empty shows the invitation", async () => {
    const { app } = await open("/artifacts", { a: art("a", { title: null, updatedAt: 2 }), b: art("b", { updatedAt: 3 }), d: art("d", { draft: true }) });
    expect(core.calls).toContain("artifacts.refresh");
    const rows = [...app.container.querySelectorAll("[data-testid=artifact-row]")];
    expect(rows.map((r) => r.querySelector(".row-title")?.textContent)).toEqual(["Title b", "Untitled"]);
    await click(rows[0]);
    expect(window.location.pathname).toBe("/artifacts/b");
    app.unmount();
    const empty = await open("/artifacts", {});
    expect(empty.app.q("artifacts-empty")?.textContent).toContain("No artifacts yet");
    expect(empty.app.q("artifacts-empty")?.textContent).toContain("Create your first artifact to get started");
  });

  it("new: refuses empty fields, creates trimmed-or-null and shows the new artifact in its place", async () => {
    let created: Artifact | null = null;
    const { app } = await open("/artifacts/new", {}, {
      "artifacts.create": (p: { title: string | null; body: string | null }) => {
        created = art("n1", { title: p.title, body: p.body });
        core.emit("store.changed", { artifacts: { n1: created } });
        return { id: "n1" };
      },
    });
    await type(app.q("artifact-title"), "   ");
    await click(app.q("artifact-save"));
    expect(dialogs(app.container)).toEqual([["Error", "Please enter a title or content", "OK"]]);
    await pressDialog(app.container, "OK");
    expect(core.calls).not.toContain("artifacts.create");

    await type(app.q("artifact-title"), "  Only a title ");
    await click(app.q("artifact-save"));
    expect(core.params["artifacts.create"]).toEqual([{ title: "Only a title", body: null }]);
    expect(app.q("artifact-view")?.getAttribute("data-state")).toBe("ready");
    expect(app.q("artifact-no-content")?.textContent).toBe("No content");
    expect(window.location.pathname).toBe("/artifacts/n1");
  });

  it("view: loads a missing body once, draws Markdown, and a failed load shows the error instead of retrying", async () => {
    let fetches = 0;
    const { app } = await open("/artifacts/a", { a: art("a") }, {
      "artifacts.fetch": () => {
        fetches++;
        const loaded = art("a", { body: "# Heading\n\nSome **bold** text" });
        core.emit("store.changed", { artifacts: { a: loaded } });
        return { artifact: loaded };
      },
    });
    expect(fetches).toBe(1);
    expect(app.q("artifact-body-text")?.querySelector("h1, h2, h3")?.textContent).toBe("Heading");
    app.unmount();

    let failures = 0;
    const broken = await open("/artifacts/a", { a: art("a") }, {
      "artifacts.fetch": () => {
        failures++;
        throw new Error("Failed to fetch artifact: 500");
      },
    });
    await settle(10);
    expect(failures).toBe(1);
    expect(broken.app.q("artifact-view")?.getAttribute("data-state")).toBe("error");
    expect(broken.app.q("artifact-view")?.textContent).toContain("Failed to load artifact");
  });

  it("view: delete asks first, then goes; a failure says so", async () => {
    const { app } = await open("/artifacts/a", { a: art("a", { body: "x" }) }, { "artifacts.delete": () => ({}) });
    await click(app.q("artifact-delete"));
    expect(dialogs(app.container)[0].slice(0, 2)).toEqual(["Delete artifact?", "This action cannot be undone"]);
    await pressDialog(app.container, "Cancel");
    expect(core.calls).not.toContain("artifacts.delete");
    await click(app.q("artifact-delete"));
    await pressDialog(app.container, "Delete");
    expect(core.params["artifacts.delete"]).toEqual([{ id: "a" }]);
    app.unmount();

    const failing = await open("/artifacts/a", { a: art("a", { body: "x" }) }, { "artifacts.delete": () => { throw new Error("Failed to delete artifact: 500"); } });
    await click(failing.app.q("artifact-delete"));
    await pressDialog(failing.app.container, "Delete");
    expect(dialogs(failing.app.container)).toEqual([["Error", "Failed to delete artifact", "OK"]]);
  });

  it("edit: Save only after a change; sends the base it loaded; a conflict keeps what was typed", async () => {
    const loaded = art("a", { title: "Plan", body: "one", sessions: ["s1"], draft: false, headerVersion: 2, bodyVersion: 5 });
    let outcome = "conflict";
    const { app } = await open("/artifacts/edit/a", { a: loaded }, { "artifacts.update": () => ({ outcome }) });
    const save = () => app.q("artifact-save") as HTMLButtonElement;
    expect(save().disabled).toBe(true);
    await type(app.q("artifact-body"), "two");
    expect(save().disabled).toBe(false);
    // A concurrent change arrives; the editor's base stays what it loaded.
    core.emit("store.changed", { artifacts: { a: { ...loaded, body: "elsewhere", bodyVersion: 6 } } });
    await settle();
    await click(save());
    expect(core.params["artifacts.update"]).toEqual([
      { id: "a", title: "Plan", body: "two", base: { title: "Plan", body: "one", sessions: ["s1"], draft: false, headerVersion: 2, bodyVersion: 5 } },
    ]);
    expect(dialogs(app.container)).toEqual([["Error", "Artifact was modified by another client. Please refresh and try again.", "OK"]]);
    await pressDialog(app.container, "OK");
    expect((app.q("artifact-body") as HTMLTextAreaElement).value).toBe("two");
    expect(app.q("artifact-edit-screen")).not.toBeNull();
    outcome = "saved";
    await click(save());
    expect(app.q("artifact-edit-screen")).toBeNull();
  });
});
