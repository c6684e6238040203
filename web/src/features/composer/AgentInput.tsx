// Stand-in for the agent input: a field and a send button.
import { useState } from "react";
import { useCore } from "../../core/state";
import { t } from "../../text";

export function AgentInput({ sessionId }: { sessionId: string }) {
  const { client } = useCore();
  const [text, setText] = useState("");
  const send = () => {
    if (!text.trim()) return;
    const sent = text;
    setText("");
    client.call("session.sendMessage", { sessionId, text: sent }).catch(() => setText(sent));
  };
  return (
    <form
      className="agent-input-stub"
      onSubmit={(e) => {
        e.preventDefault();
        send();
      }}
    >
      <textarea data-testid="agent-input" value={text} placeholder={t("session.inputPlaceholder")} onChange={(e) => setText(e.target.value)} rows={2} />
      <button type="submit" data-testid="agent-send" aria-label={t("session.inputPlaceholder")} disabled={!text.trim()}>
        <svg width="20" height="20" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden>
          <path d="M12 19V5M6 11l6-6 6 6" />
        </svg>
      </button>
    </form>
  );
}
