// A developer's bench for the agent input: any session of the store (the first
// one unless `?session=` names another) with the input at the bottom, so the
// input can be tried and tested before a screen around it exists.
import { useCoreState, useLocalSettings } from "../../core/state";
import type { ScreenProps } from "../../nav/routes";
import { NotAvailable } from "../../ui/NotAvailable";
import { AgentInput } from "./AgentInput";

export function ComposerDevScreen({ query }: ScreenProps) {
  const { devModeEnabled } = useLocalSettings();
  const sessions = useCoreState((s) => s.store.sessions);
  const asked = query.get("session");
  const ids = Object.keys(sessions).sort((a, b) => sessions[b].createdAt - sessions[a].createdAt);
  const sessionId = asked && sessions[asked] ? asked : ids[0];
  if (!devModeEnabled) return <NotAvailable />;
  if (!sessionId) return <div className="composer-dev-note">No sessions</div>;
  const meta = sessions[sessionId].metadata ?? {};
  return (
    <div className="composer-dev" data-testid="composer-dev" data-session-id={sessionId}>
      <div className="composer-dev-note">
        {String(meta.name ?? meta.path ?? sessionId)} ({String(meta.flavor ?? "claude")})
      </div>
      <div className="composer-dev-fill" />
      <AgentInput key={sessionId} sessionId={sessionId} />
    </div>
  );
}
