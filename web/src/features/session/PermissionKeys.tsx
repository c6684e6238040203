// The account-wide indicator of waiting permission requests, the shortcut to
// the oldest one, and the answer keys on the focused request.
import { useCallback, useEffect, useMemo } from "react";
import { useCoreState } from "../../core/state";
import { useNavigation } from "../../nav/router";
import { t } from "../../text";
import { answerForKey, BUTTON_FOR_ANSWER, isJumpShortcut, isTypingTarget, JUMP_SHORTCUT_LABEL, permissionFocus, waitingRequests } from "./permissionKeys";
import "./session.css";

/** Opens the session of the request that waits longest and brings the request into focus. */
export function useJumpToOldestPermission(): (() => void) | null {
  const sessions = useCoreState((s) => s.store.sessions);
  const waiting = useMemo(() => waitingRequests(sessions), [sessions]);
  const { navigateToSession } = useNavigation();
  const oldest = waiting[0];
  return useMemo(() => {
    if (!oldest) return null;
    return () => {
      permissionFocus.set(oldest.requestId);
      navigateToSession(oldest.sessionId);
    };
  }, [oldest, navigateToSession]);
}

/** The request card the keyboard focus is in, when it still waits for an answer. */
function focusedRequest(): HTMLElement | null {
  const active = document.activeElement;
  return active instanceof HTMLElement ? active.closest<HTMLElement>("[data-permission-pending]") : null;
}

export function PermissionKeys() {
  const sessions = useCoreState((s) => s.store.sessions);
  const signedIn = useCoreState((s) => s.auth.status === "signedIn");
  const count = useMemo(() => waitingRequests(sessions).length, [sessions]);
  const jump = useJumpToOldestPermission();

  const onKey = useCallback(
    (e: KeyboardEvent) => {
      if (e.defaultPrevented || isTypingTarget(e.target)) return;
      if (isJumpShortcut(e)) {
        if (!jump) return;
        e.preventDefault();
        jump();
        return;
      }
      const answer = answerForKey(e);
      if (!answer) return;
      const card = focusedRequest();
      const button = card?.querySelector<HTMLButtonElement>(`.permission-footer ${BUTTON_FOR_ANSWER[answer]}`);
      if (!button || button.disabled) return;
      e.preventDefault();
      button.click();
    },
    [jump],
  );

  useEffect(() => {
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onKey]);

  if (!signedIn || count === 0) return null;
  return (
    <button className="permission-indicator" onClick={() => jump?.()} data-testid="permission-indicator" aria-keyshortcuts="Alt+P" title={t("sessionScreen.permissionKeys")}>
      <span>{t("sessionScreen.waitingPermissions", { count })}</span>
      <kbd>{JUMP_SHORTCUT_LABEL}</kbd>
    </button>
  );
}
