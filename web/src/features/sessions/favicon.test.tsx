// @vitest-environment jsdom
import { act } from "react";
import { afterEach, expect, it } from "vitest";
import { fakeCore, hello, mountApp, type Mounted } from "../../testing/fakeCore";

const session = (id: string, requests: Record<string, unknown> | null, presence: "online" | number = "online") => ({
  id, seq: 1, createdAt: 1, updatedAt: 1, active: true, activeAt: 1, metadata: null, metadataVersion: 0,
  agentState: requests ? { requests } : null, agentStateVersion: 0, dataEncryptionKey: null, thinking: false, thinkingAt: 0,
  presence, draft: null, permissionMode: "default",
});
const icon = () => document.head.querySelector<HTMLLinkElement>("link[rel~='icon']")?.getAttribute("href")?.split("?")[0];

let app: Mounted | null = null;
afterEach(() => app?.unmount());

it("the page icon follows the account's sessions waiting for a permission answer", async () => {
  const store = { sessions: { a: session("a", null), b: session("b", { r1: {} }, 1700000000000) } };
  const core = fakeCore({ hello: hello({ auth: { status: "signedIn", error: null }, store }) });
  app = await mountApp(core.client);
  // Only an offline session has a request: nothing to answer now.
  expect(icon()).toBe("/favicon.ico");
  await act(async () => core.emit("store.changed", { sessions: { upserts: [session("a", { r2: {} })] } }));
  expect(icon()).toBe("/favicon-active.ico");
  await act(async () => core.emit("store.changed", { sessions: { upserts: [session("a", {})] } }));
  expect(icon()).toBe("/favicon.ico");
});
