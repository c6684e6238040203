// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { preloadScreens } from "../../app/routes";
import type { FeedItem, UserProfile } from "../../bridge/protocol";
import { click, dialogs, fakeCore, hello, mountApp, pressDialog, settle, type, UserError, type Handler, type Mounted } from "../../testing/fakeCore";

const person = (id: string, status: UserProfile["status"], firstName = id): UserProfile => ({ id, firstName, lastName: null, avatar: null, username: id, bio: null, status });
const signedIn = (store: Record<string, unknown> = {}) => hello({ auth: { status: "signedIn", error: null }, store });

let app: Mounted | null = null;
beforeAll(() => preloadScreens(), 120_000);
beforeEach(() => window.history.replaceState(null, "", "/"));
afterEach(() => {
  app?.unmount();
  app = null;
});

async function open(path: string, handlers: Record<string, Handler>) {
  window.history.replaceState(null, "", path);
  const core = fakeCore({ "changelog.lastViewed": () => ({ version: 0 }), ...handlers });
  app = await mountApp(core.client);
  return { core, app };
}

const all = (selector: string) => [...app!.container.querySelectorAll(selector)];
const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));

describe("user search", () => {
  it("adds a friend and shows the new relationship in the row; refusals show their dialogs", async () => {
    const answers: Record<string, () => unknown> = {
      ada: () => ({ user: person("ada", "requested") }),
      me: () => {
        throw new UserError("Failed to add friend: 400 (Cannot send a friend request to yourself)");
      },
      nogit: () => ({ user: null }),
    };
    const { core, app } = await open("/friends/search", {
      hello: signedIn(),
      "users.search": ({ query }) => ({ query, users: [person("ada", "none"), person("me", "none"), person("nogit", "none"), person("bo", "friend")] }),
      "friends.add": ({ uid }) => answers[uid]!(),
    });
    expect(app.q("friends-how-to")).not.toBeNull();
    await type(app.q("friends-search-input"), "a");
    await act(() => wait(350));
    await settle();
    const action = (id: string) => app.container.querySelector(`[data-user-id="${id}"] [data-testid=search-result-action]`) as HTMLButtonElement;
    expect(action("bo").disabled).toBe(true);
    expect(action("bo").textContent).toBe("Already Friends");
    await click(action("ada"));
    expect(core.params["friends.add"]).toEqual([{ uid: "ada" }]);
    expect(action("ada").textContent).toBe("Friend request sent!");
    expect(action("ada").disabled).toBe(true);

    await click(action("me"));
    expect(dialogs(app.container)).toEqual([["Error", "You cannot send a friend request to yourself", "OK"]]);
    await pressDialog(app.container, "OK");
    await click(action("nogit"));
    expect(dialogs(app.container)).toEqual([["Error", "Both users must have GitHub connected to become friends", "OK"]]);
    await pressDialog(app.container, "OK");
    expect(core.params["users.search"]).toEqual([{ query: "a" }]);
  });
});

describe("user profile", () => {
  it("accepts a request, then removes the friend after confirming", async () => {
    let current = person("ada", "pending", "Ada");
    const { core, app } = await open("/user/ada", {
      hello: signedIn(),
      "users.get": () => ({ user: current }),
      "friends.add": () => ((current = { ...current, status: "friend" }), { user: current }),
      "friends.remove": () => ((current = { ...current, status: "none" }), { user: current }),
    });
    expect(all("[data-testid^=profile-] .row-title").map((e) => e.textContent)).toEqual(["Accept Request", "Deny friendship", "GitHub"]);
    await click(app.q("profile-accept"));
    expect(app.q("profile-friends-badge")?.textContent).toBe("Already Friends");
    await click(app.q("profile-remove"));
    expect(dialogs(app.container)).toEqual([["Remove Friend", "Are you sure you want to remove Ada as a friend?", "Cancel", "Remove"]]);
    await pressDialog(app.container, "Cancel");
    expect(core.calls).not.toContain("friends.remove");
    await click(app.q("profile-remove"));
    await pressDialog(app.container, "Remove");
    expect(core.params["friends.remove"]).toEqual([{ uid: "ada" }]);
    expect(app.q("profile-request")).not.toBeNull();
  });

  it("says when the user does not exist", async () => {
    const { app } = await open("/user/ghost", { hello: signedIn(), "users.get": () => ({ user: null }) });
    expect(app.q("profile-missing")?.textContent).toBe("User not found");
  });
});

describe("inbox and friends list", () => {
  const feedItem = (id: string, counter: number, body: unknown, createdAt: number): FeedItem => ({ id, body, cursor: `c_${counter}`, counter, createdAt, repeatKey: null });

  it("waits for both lists, then shows updates before the requests and friends", async () => {
    const now = Date.now();
    const store = {
      friendsLoaded: true,
      friends: { t: person("t", "pending", "Tomás"), j: person("j", "requested"), m: person("m", "friend", "Mira") },
      users: { t: person("t", "pending", "Tomás"), m: person("m", "friend", "Mira") },
      feed: {
        loaded: true,
        hasMore: false,
        head: "c_3",
        tail: "c_1",
        items: [
          feedItem("3", 3, { kind: "text", text: "Welcome" }, now - 30_000),
          feedItem("2", 2, { kind: "friend_request", uid: "t" }, now - 5 * 60_000),
          feedItem("1", 1, { kind: "friend_accepted", uid: "m" }, now - 2 * 86_400_000),
        ],
      },
    };
    const { app } = await open("/inbox", { hello: signedIn(store) });
    expect(app.q("inbox-loading")).toBeNull();
    const rows = all("[data-testid=feed-row]").map((r) => [r.querySelector(".row-title")?.textContent, r.querySelector(".row-subtitle")?.textContent]);
    expect(rows).toEqual([
      ["Welcome", "just now"],
      ["Tomás sent you a friend request", "5 minutes ago"],
      ["You are now friends with Mira", "2 days ago"],
    ]);
    const groups = all(".group-title").map((e) => e.textContent);
    expect(groups).toEqual(["Updates", "Friend Requests", "Request Pending", "My Friends"]);
    await click(all("[data-testid=feed-row]")[1]!);
    expect(window.location.pathname).toBe("/user/t");
  });

  it("shows a spinner until loaded and the empty inbox after", async () => {
    const { app } = await open("/inbox", { hello: signedIn({ friendsLoaded: true }) });
    expect(app.q("inbox-loading")).not.toBeNull();
    app.unmount();
    const again = await open("/inbox", { hello: signedIn({ friendsLoaded: true, feed: { loaded: true, items: [], head: null, tail: null, hasMore: false } }) });
    expect(again.app.q("inbox-empty")?.textContent).toContain("Empty Inbox");
  });

  it("lists friends by relationship and keeps an empty friends group with its note", async () => {
    const { app } = await open("/friends", { hello: signedIn({ friendsLoaded: true, friends: { t: person("t", "pending") } }) });
    expect(all(".group-title").map((e) => e.textContent)).toEqual(["Friend Requests", "My Friends"]);
    expect(app.q("friends-accepted")?.textContent).toContain("You don't have any friends yet");
  });
});
