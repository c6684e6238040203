import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { UserProfile } from "../../bridge/protocol";
import { ageOf, displayName, profileActions, requestFailureKey, retryDelay, searchButton, UserSearch, type SearchView } from "./logic";

const user = (id: string, status: UserProfile["status"] = "none"): UserProfile => ({
  id,
  firstName: id,
  lastName: null,
  avatar: null,
  username: id,
  bio: null,
  status,
});

describe("names, relationships and ages", () => {
  it("names a user by first and last name, else by user name", () => {
    expect(displayName({ firstName: "Ada", lastName: null, username: "ada" })).toBe("Ada");
    expect(displayName({ firstName: "Ada", lastName: "Lovelace", username: "ada" })).toBe("Ada Lovelace");
    expect(displayName({ firstName: "", lastName: null, username: "ada" })).toBe("ada");
  });

  it.each([
    ["none", "friends.addFriend", true, ["request"]],
    ["rejected", "friends.addFriend", true, ["request"]],
    ["requested", "friends.requestSent", false, ["cancel"]],
    ["pending", "friends.requestPending", false, ["accept", "deny"]],
    ["friend", "friends.alreadyFriends", false, ["remove"]],
  ] as const)("%s: search shows %s, the profile offers %j", (status, key, enabled, actions) => {
    expect(searchButton(status)).toEqual({ key, enabled });
    expect(profileActions(status)).toEqual(actions);
  });

  it("tells a request to oneself from other failures by the server's reason", () => {
    expect(requestFailureKey(new Error("Failed to add friend: 400 (Cannot send a friend request to yourself)"))).toBe("friends.cannotAddYourself");
    expect(requestFailureKey(new Error("Failed to add friend: 500"))).toBe("errors.failedToSendRequest");
  });

  it.each([
    [0, { key: "time.justNow" }],
    [59_999, { key: "time.justNow" }],
    [60_000, { key: "time.minutesAgo", count: 1 }],
    [59 * 60_000 + 59_999, { key: "time.minutesAgo", count: 59 }],
    [3 * 3_600_000, { key: "time.hoursAgo", count: 3 }],
    [24 * 3_600_000, { key: "sessionHistory.daysAgo", count: 1 }],
    [4 * 86_400_000 + 5, { key: "sessionHistory.daysAgo", count: 4 }],
    [-5_000, { key: "time.justNow" }],
  ])("an item %i ms old is %j", (age, expected) => {
    expect(ageOf(1_000_000_000_000 - age, 1_000_000_000_000)).toEqual(expected);
  });

  it("waits 1 s after a failure, doubling up to 30 s", () => {
    expect([1, 2, 3, 5, 6, 20].map(retryDelay)).toEqual([1000, 2000, 4000, 16000, 30000, 30000]);
  });
});

describe("the user search", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function rig() {
    const calls: string[] = [];
    const answers: { query: string; resolve: (u: UserProfile[]) => void; reject: (e: Error) => void }[] = [];
    const views: SearchView[] = [];
    const search = new UserSearch(
      (query) => {
        calls.push(query);
        return new Promise((resolve, reject) => answers.push({ query, resolve, reject }));
      },
      (v) => views.push(v),
    );
    return { calls, answers, views, search, last: () => views.at(-1)! };
  }

  it("searches once, 300 ms after the last keystroke, and clearing needs no request", async () => {
    const r = rig();
    r.search.setText("a");
    await vi.advanceTimersByTimeAsync(100);
    r.search.setText("ad");
    await vi.advanceTimersByTimeAsync(100);
    r.search.setText(" ada ");
    expect(r.last()).toEqual({ query: "ada", results: null, searching: true });
    await vi.advanceTimersByTimeAsync(299);
    expect(r.calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(r.calls).toEqual(["ada"]);
    r.answers[0]!.resolve([user("ada")]);
    await vi.advanceTimersByTimeAsync(0);
    expect(r.last()).toEqual({ query: "ada", results: [user("ada")], searching: false });
    r.search.setText("");
    expect(r.last()).toEqual({ query: "", results: null, searching: false });
    // A text searched before shows its results at once, with no request.
    r.search.setText("ada");
    expect(r.last().results).toEqual([user("ada")]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(r.calls).toEqual(["ada"]);
  });

  it("searches the current text once a search for an older text ends; old results never show under it", async () => {
    const r = rig();
    r.search.setText("ad");
    await vi.advanceTimersByTimeAsync(300);
    r.search.setText("ada");
    await vi.advanceTimersByTimeAsync(300); // due while "ad" runs: not started
    expect(r.calls).toEqual(["ad"]);
    r.answers[0]!.resolve([user("adam"), user("ada")]);
    await vi.advanceTimersByTimeAsync(0);
    expect(r.views.every((v) => v.results === null || v.query === "ad" || v.results.every((u) => u.id.startsWith("ada")))).toBe(true);
    expect(r.last()).toEqual({ query: "ada", results: null, searching: true });
    expect(r.calls).toEqual(["ad", "ada"]);
    r.answers[1]!.resolve([user("ada")]);
    await vi.advanceTimersByTimeAsync(0);
    expect(r.last()).toEqual({ query: "ada", results: [user("ada")], searching: false });
  });

  it("repeats a failed search after 1 s, then 2 s, and stops when the screen closes", async () => {
    const r = rig();
    r.search.setText("ada");
    await vi.advanceTimersByTimeAsync(300);
    r.answers[0]!.reject(new Error("offline"));
    await vi.advanceTimersByTimeAsync(999);
    expect(r.calls.length).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(r.calls.length).toBe(2);
    r.answers[1]!.reject(new Error("offline"));
    await vi.advanceTimersByTimeAsync(1999);
    expect(r.calls.length).toBe(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(r.calls.length).toBe(3);
    r.answers[2]!.reject(new Error("offline"));
    r.search.close();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(r.calls.length).toBe(3);
  });

  it("shows a user's new relationship after a request, in the shown and the cached results", async () => {
    const r = rig();
    r.search.setText("ada");
    await vi.advanceTimersByTimeAsync(300);
    r.answers[0]!.resolve([user("ada"), user("adam")]);
    await vi.advanceTimersByTimeAsync(0);
    r.search.updateUser(user("ada", "requested"));
    expect(r.last().results!.map((u) => u.status)).toEqual(["requested", "none"]);
    r.search.setText("");
    r.search.setText("ada");
    expect(r.last().results!.map((u) => u.status)).toEqual(["requested", "none"]);
  });
});
