import { useState } from "react";
import { reloadApp } from "../features/auth/AuthProvider";
import type { BridgeClient } from "../bridge/client";
import "../ui/NotAvailable.css";

/**
 * Shown instead of a blank window when start-up could not finish: the reason,
 * and a way out. Signing out clears this device's account data, so the next
 * start is a clean one.
 */
export function StartupFailure({ reason, client }: { reason: string; client: BridgeClient | null }) {
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const signOut = async () => {
    if (!client) return;
    setBusy(true);
    setError(null);
    try {
      await client.call("auth.logout", {});
      reloadApp();
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
      setBusy(false);
    }
  };

  return (
    <div className="startup-failure" role="alert" data-testid="startup-failure">
      <img src="/icon-128.png" width={64} height={64} alt="" />
      <h1>Quorvel could not start</h1>
      <p className="startup-failure-reason">{reason}</p>
      <div className="welcome-buttons">
        {client && (
          <button className="button primary" onClick={signOut} disabled={busy} data-testid="startup-sign-out">
            Sign out and start again
          </button>
        )}
        <button className="button secondary" onClick={reloadApp}>
          Try again
        </button>
      </div>
      {client && <p className="startup-failure-note">Signing out removes this device's credentials. Keep your secret key to sign in again.</p>}
      {error && <p className="startup-failure-error">Signing out failed: {error}</p>}
    </div>
  );
}
