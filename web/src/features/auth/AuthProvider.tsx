// Authentication as the screens see it. The credentials themselves stay in the
// core (the account secret never enters the page). Signing in is the core's:
// account creation, restore and device linking store the credentials, start
// sync and then publish `auth.changed`, which switches the screens here.
import { createContext, useContext, useEffect, useMemo, type ReactNode } from "react";
import { useCore, useCoreState } from "../../core/state";

export interface AuthContextValue {
  isAuthenticated: boolean;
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

/** How the page reloads, at home: the screen it was on may be one for signed-in users only. Tests replace it. */
export const pageReload = { run: () => window.location.replace("/") };

/** A reload drops every in-memory object of the page, so the next start is clean. */
export function reloadApp(): void {
  pageReload.run();
}

export function AuthProvider({ children }: { children: ReactNode }) {
  const { client } = useCore();
  const isAuthenticated = useCoreState((s) => s.auth.status === "signedIn");

  useEffect(() => {
    setCurrentAuth(isAuthenticated ? { isAuthenticated: true } : null);
  }, [isAuthenticated]);

  const value = useMemo<AuthContextValue>(
    () => ({
      isAuthenticated,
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
