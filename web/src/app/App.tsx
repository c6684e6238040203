import { NotificationCenter } from "../features/notifications/NotificationCenter";
import { useEffect, useState } from "react";
import { AuthProvider } from "../features/auth/AuthProvider";
import { TerminalLinkListener } from "../features/auth/TerminalLinkListener";
import type { BridgeClient } from "../bridge/client";
import type { HelloResult } from "../bridge/protocol";
import { StartupFailure } from "./StartupFailure";
import { CoreProvider, stateFromHello, useCore, useCoreState, type CoreState } from "../core/state";
import type { EarlyEvents } from "../core/earlyEvents";
import { greet, type Greeting } from "./greet";
import { FIRST_SCREEN_FACES, loadFonts } from "./fonts";
import { ModalProvider } from "../ui/Modal";
import { AccountFavicon } from "../features/sessions/FaviconPermissionIndicator";
import { PermissionKeys } from "../features/session/PermissionKeys";
import { VoiceHost } from "../features/voice/VoiceHost";
import { NavigationProvider } from "../nav/router";
import { SidebarNavigator } from "./Navigator";
import { CommandPaletteProvider } from "../features/palette/CommandPalette";
import { SearchShortcut } from "../features/search/SearchShortcut";
import { initLanguage } from "../text";
import { applyPreferenceNow, ThemeProvider } from "../theme/ThemeProvider";
import "./app.css";
import "../ui/controls.css";

export type Boot = { kind: "starting" } | { kind: "ready"; state: CoreState; early: EarlyEvents } | { kind: "unreachable"; message: string };

/**
 * Start-up: fonts, then the core's snapshot (credentials, sync restore and settings all live there).
 * `greeting` is the hello call when the entry script already sent it.
 */
export async function startUp(
  client: BridgeClient,
  inShell: boolean,
  greeting?: Promise<Greeting>,
): Promise<{ state: CoreState; early: EarlyEvents }> {
  // Inside the desktop shell the fonts load in the background, only the first screen's faces before its
  // first paint (the rest follow it, see mount.tsx); a missing face must not block start-up.
  const fonts = inShell ? loadFonts(FIRST_SCREEN_FACES) : loadFonts();
  if (inShell) fonts.catch(() => {});
  else await fonts.catch(() => {});
  // Events after the reply must not fall between it and the provider: the greeting records them.
  const { hello, early } = await (greeting ?? greet(client));
  const state = stateFromHello(hello);
  await initLanguage(state.settings.preferredLanguage, navigator.languages ?? [navigator.language]);
  applyPreferenceNow(state.localSettings.themePreference);
  return { state, early };
}

function helloLine(hello: HelloResult) {
  return `${hello.product} ${hello.version} · ${hello.host} · protocol ${hello.protocol}`;
}

/** The start-up as the app's first state: ready with the snapshot, or the reason it is not. */
export function bootApp(client: BridgeClient, greeting?: Promise<Greeting>): Promise<Boot> {
  return startUp(client, typeof window.__QUORVEL__ !== "undefined", greeting).then(
    ({ state, early }): Boot => ({ kind: "ready", state, early }),
    (err: Error): Boot => ({ kind: "unreachable", message: err.message }),
  );
}

/** `boot` is the start-up's outcome when the caller waited for it, so the first render draws the snapshot. */
export function App({ client, greeting, boot: booted }: { client: BridgeClient; greeting?: Promise<Greeting>; boot?: Boot }) {
  const [boot, setBoot] = useState<Boot>(booted ?? { kind: "starting" });
  useEffect(() => {
    if (booted) return;
    bootApp(client, greeting).then(setBoot);
  }, [client, greeting, booted]);

  if (boot.kind === "starting") return <div className="app-root" data-testid="app" data-state="starting" />;
  if (boot.kind === "unreachable") {
    return (
      <div className="app-root" data-testid="app" data-state="failed">
        <StartupFailure reason={`The app could not reach its core: ${boot.message}.`} client={null} />
      </div>
    );
  }
  return (
    <CoreProvider client={client} initial={boot.state} early={boot.early}>
      <Root />
    </CoreProvider>
  );
}

function Root() {
  const { client } = useCore();
  useEffect(() => {
    performance.mark("app-rendered");
  }, []);
  const auth = useCoreState((s) => s.auth);
  const hello = useCoreState((s) => s.hello);
  const themePreference = useCoreState((s) => s.localSettings.themePreference);
  const failed = auth.status === "failed";
  return (
    <ThemeProvider preference={themePreference}>
      <div className="app-root" data-testid="app" data-state={failed ? "failed" : "ready"}>
        <span className="visually-hidden" data-testid="hello">
          {helloLine(hello)}
        </span>
        {failed ? (
          <StartupFailure reason={auth.error ?? "The stored credentials could not be read."} client={client} />
        ) : (
          <AuthProvider>
            <NavigationProvider>
              <ModalProvider>
                <CommandPaletteProvider>
                  <SidebarNavigator />
                </CommandPaletteProvider>
              </ModalProvider>
              <AccountFavicon />
              <NotificationCenter />
              <PermissionKeys />
              <SearchShortcut />
              <VoiceHost />
              <TerminalLinkListener />
            </NavigationProvider>
          </AuthProvider>
        )}
      </div>
    </ThemeProvider>
  );
}
