import { describe, expect, it } from "vitest";
import type { HelloResult } from "../bridge/protocol";
import { settingsDefaults } from "../settings/defaults";
import { stateFromHello } from "./state";

const hello = (snapshot: unknown): HelloResult => ({ product: "Quorvel", version: "0.1.1", protocol: 1, host: "browser", snapshot: snapshot as HelloResult["snapshot"] });

describe("the core's snapshot as the UI reads it", () => {
  it.each([
    ["no snapshot", undefined],
    ["an empty one", {}],
    ["wrong types everywhere", { auth: "x", settings: [1, 2], settingsVersion: "3", localSettings: null, profile: 7 }],
    ["an unknown auth status and theme", { auth: { status: "maybe", error: 5 }, localSettings: { themePreference: "blue" } }],
  ])("%s reads as signed out with default settings", (_what, snapshot) => {
    const state = stateFromHello(hello(snapshot));
    expect(state.auth).toEqual({ status: "signedOut", error: null });
    expect(state.settings).toEqual(settingsDefaults);
    expect(state.settingsVersion).toBeNull();
    expect(state.localSettings.themePreference).toBe("adaptive");
    expect(state.localSettings.commandPaletteEnabled).toBe(false);
    expect(state.profile.connectedServices).toEqual([]);
  });

  it("keeps what the core sent, including fields it does not know", () => {
    const state = stateFromHello(
      hello({
        auth: { status: "failed", error: "Stored credentials could not be read" },
        settings: { experiments: true, fromAnotherClient: 1 },
        settingsVersion: 4,
        localSettings: { themePreference: "dark", commandPaletteEnabled: true },
        profile: { id: "u1" },
      }),
    );
    expect(state.auth).toEqual({ status: "failed", error: "Stored credentials could not be read" });
    expect(state.settings.experiments).toBe(true);
    expect(state.settings.fromAnotherClient).toBe(1);
    expect(state.settings.favoriteDirectories).toEqual(["~/src", "~/Desktop", "~/Documents"]);
    expect(state.settingsVersion).toBe(4);
    expect(state.localSettings.themePreference).toBe("dark");
    expect(state.profile.id).toBe("u1");
  });
});
