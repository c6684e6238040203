import { useState } from "react";
import { t } from "../../text";
import { useConversationActions } from "./actions";
import { Spinner } from "./icons";
import { chosenButton, isDimmed, permissionButtons, permissionForm, type PermissionButton } from "./permission";
import type { SessionMetadata, ToolPermission } from "./types";
import "./tools.css";

export interface PermissionFooterProps {
  permission: ToolPermission;
  sessionId: string;
  toolName: string;
  toolInput: unknown;
  metadata?: SessionMetadata | null;
}

export function PermissionFooter({ permission, sessionId, toolName, toolInput, metadata }: PermissionFooterProps) {
  const actions = useConversationActions();
  const [inFlight, setInFlight] = useState<string | null>(null);
  const form = permissionForm(toolName, metadata);
  const buttons = permissionButtons(form, toolName, toolInput);
  const chosen = chosenButton(form, permission, toolName, toolInput);
  const pending = permission.status === "pending";

  const answer = async (button: PermissionButton) => {
    if (!pending || inFlight) return;
    setInFlight(button.id);
    try {
      if (button.method === "session.allow") {
        // An approval with a mode switches the session's mode in the same call.
        await actions.allow(sessionId, permission.id, button.params);
      } else {
        await actions.deny(sessionId, permission.id, button.params);
      }
    } catch {
      // a failed answer leaves the request pending: the buttons work again
    } finally {
      setInFlight(null);
    }
  };

  return (
    <div className={`permission-footer permission-${form}`}>
      {buttons.map((button) => {
        const classes = ["permission-button", `permission-${button.tone}`];
        if (!pending) classes.push("permission-answered");
        if (chosen === button.id) classes.push("permission-chosen");
        if (isDimmed(form, button.id, chosen)) classes.push("permission-dimmed");
        return (
          <button key={button.id} type="button" className={classes.join(" ")} disabled={!pending || inFlight !== null} onClick={() => void answer(button)}>
            {inFlight === button.id && <Spinner scale={0.7} />}
            <span>{t(button.textKey)}</span>
          </button>
        );
      })}
    </div>
  );
}
