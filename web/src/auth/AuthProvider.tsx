// Authentication as the screens see it. The credentials themselves stay in the
// core (the account secret never enters the page); the UI knows whether the
// core is signed in and asks it to sign in or out.
import { createContext, useContext, useEffect, useMemo, type ReactNode } from "react";
import { useCore } from "../core/state";

export interface AuthContextValue {
  isAuthenticated: boolean;
  login(token: string, secret: string): Promise<void>;
  logout(): Promise<void>;
}

export interface CurrentAuth {
  isAuthenticated: true;
}

let currentAuth: CurrentAuth | null = null;

/** The authentication for code outside the view tree; null while signed out. */
export function getCurrentAuth(): CurrentAuth | null {
  return currentAuth;
}

export function setCurrentAuth(auth: CurrentAuth | null): void {
  currentAuth = auth;
}

const AuthContext = createContext<AuthContextValue | null>(null);

/** How the page reloads; tests replace it. */
export const pageReload = { run: () => window.location.reload() };

/** A reload drops every in-memory object of the page, so the next start is clean. */
export function reloadApp(): void {
  pageReload.run();
}

export function AuthProvider({ children }: { children: ReactNode }) {
  const { state, client } = useCore();
  const isAuthenticated = state.auth.status === "signedIn";

  useEffect(() => {
    setCurrentAuth(isAuthenticated ? { isAuthenticated: true } : null);
  }, [isAuthenticated]);

  const value = useMemo<AuthContextValue>(
    () => ({
      isAuthenticated,
      async login(_token: string, _secret: string) {
        // The core has no sign-in call yet; account creation and linking bring it.
        throw new Error("Signing in is not available yet");
      },
      async logout() {
        await client.call("auth.logout", {});
        reloadApp();
      },
    }),
    [isAuthenticated, client],
  );
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

export function useAuth(): AuthContextValue {
  const value = useContext(AuthContext);
  if (!value) throw new Error("useAuth must be used within an AuthProvider");
  return value;
}
