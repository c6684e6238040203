// Linking this device from a signed-in one: the core registers a one-time key
// and waits for the approval; the screen shows the account link as a QR code.
// Leaving the screen cancels the wait without a word.
import { useEffect, useRef, useState } from "react";
import { actionErrorMessage } from "../../ui/action";
import type { BridgeClient } from "../../bridge/client";
import { QrCode } from "../../ui/QrCode";
import { useCore } from "../../core/state";
import { Modal } from "../../ui/Modal";
import { useNavigation } from "../../nav/router";
import { t } from "../../text";
import "./auth.css";

export type LinkPhase = { kind: "starting" } | { kind: "waiting"; url: string; attempt: number } | { kind: "done" };

export interface LinkCallbacks {
  onLink(url: string): void;
  onProgress(attempt: number): void;
  onSignedIn(): void;
  onFailed(message: string): void;
}

/**
 * One linking run: start, show, wait. The returned function is for leaving
 * the screen: from then on nothing is reported and the wait is cancelled.
 */
export function startDeviceLink(client: BridgeClient, cb: LinkCallbacks): () => void {
  const failed = t("errors.authenticationFailed");
  let live = true;
  let linkId: string | null = null;
  const cancel = (id: string) => void client.call("auth.linkCancel", { linkId: id }).catch(() => {});

  void (async () => {
    let id: string;
    try {
      const started = await client.call("auth.linkStart", {});
      id = started.linkId;
      if (!live) return cancel(id);
      linkId = id;
      cb.onLink(started.url);
    } catch (e) {
      if (live) cb.onFailed(actionErrorMessage(e, failed));
      return;
    }
    const off = client.on("auth.linkProgress", (d) => {
      if (d?.linkId === id && live) cb.onProgress(Number(d.attempt) || 0);
    });
    try {
      const result = await client.call("auth.linkWait", { linkId: id });
      linkId = null;
      if (!live || result.cancelled) return;
      if (result.signedIn) cb.onSignedIn();
      else cb.onFailed(failed);
    } catch (e) {
      linkId = null;
      if (live) cb.onFailed(actionErrorMessage(e, failed));
    } finally {
      off();
    }
  })();

  return () => {
    live = false;
    if (linkId) cancel(linkId);
    linkId = null;
  };
}

export function RestoreScreen() {
  const { client } = useCore();
  const nav = useNavigation();
  const [phase, setPhase] = useState<LinkPhase>({ kind: "starting" });

  const navRef = useRef(nav);
  navRef.current = nav;

  // One run per visit of the screen.
  useEffect(
    () =>
      startDeviceLink(client, {
        onLink: (url) => setPhase({ kind: "waiting", url, attempt: 0 }),
        onProgress: (attempt) => setPhase((p) => (p.kind === "waiting" ? { ...p, attempt } : p)),
        onSignedIn: () => {
          setPhase({ kind: "done" });
          navRef.current.reset("/");
        },
        onFailed: (message) => {
          setPhase({ kind: "done" });
          Modal.alert(t("common.error"), message);
        },
      }),
    [client],
  );

  return (
    <div className="restore" data-testid="restore" data-phase={phase.kind}>
      <div className="restore-steps">
        <div>{t("connect.linkStep1")}</div>
        <div>{t("connect.linkStep2")}</div>
        <div>{t("connect.linkStep3")}</div>
        <div>{t("connect.linkStep4")}</div>
      </div>
      <div className="restore-qr">
        {phase.kind === "waiting" ? (
          <QrCode text={phase.url} size={300} />
        ) : (
          <div className="qr-placeholder" data-testid="qr-placeholder">
            <span className="spinner" />
          </div>
        )}
      </div>
      {phase.kind === "waiting" && <span className="spinner small" data-testid="link-waiting" data-attempt={phase.attempt} aria-hidden />}
      <button className="button secondary" data-testid="restore-manual" onClick={() => nav.push("/restore/manual")}>
        {t("connect.restoreWithSecretKeyInstead")}
      </button>
    </div>
  );
}
