// Developer screen of the voice assistant: which voice agent to talk to (the
// build's unless one is set here) and whether the real service or the scripted
// stand-in carries the conversation.
import { useEffect, useState } from "react";
import { useCore } from "../../core/state";
import { t } from "../../text";
import { DeveloperOnly } from "../devtools/DevTools";
import { Group, Row } from "../settings/rows";
import { useVoiceConfig } from "./useVoice";
import "./voice.css";

export function VoiceDevScreen() {
  const { client } = useCore();
  const config = useVoiceConfig();
  const [agentId, setAgentId] = useState("");
  useEffect(() => {
    if (config) setAgentId(config.agentId);
  }, [config]);
  if (!config) return null;
  const save = () => void client.call("voice.setConfig", { agentId: agentId.trim() === "" ? null : agentId }).catch(() => {});
  const setTransport = (transport: "service" | "fake") => void client.call("voice.setConfig", { transport }).catch(() => {});
  const footer = config.buildAgentId ? t("voice.devAgentFooterBuild", { id: config.buildAgentId }) : t("voice.devAgentFooterNone");
  return (
    <DeveloperOnly>
      <div className="grouped-list" data-testid="voice-dev">
        <Group title={t("voice.devAgentId")} footer={footer}>
          <form
            className="voice-dev-form"
            onSubmit={(e) => {
              e.preventDefault();
              save();
            }}
          >
            <input
              className="voice-dev-input"
              value={agentId}
              onChange={(e) => setAgentId(e.target.value)}
              aria-label={t("voice.devAgentId")}
              spellCheck={false}
              autoComplete="off"
              data-testid="voice-agent-input"
            />
            <button type="submit" className="voice-dev-save" data-testid="voice-agent-save">
              {t("common.save")}
            </button>
          </form>
        </Group>
        <Group title={t("voice.devTransport")} footer={config.enabled ? t("voice.devEnabled") : t("voice.devDisabled")}>
          <Row title={t("voice.devTransportService")} selected={config.transport === "service"} onPress={() => setTransport("service")} testId="voice-transport-service" />
          <Row title={t("voice.devTransportFake")} selected={config.transport === "fake"} onPress={() => setTransport("fake")} testId="voice-transport-fake" />
        </Group>
      </div>
    </DeveloperOnly>
  );
}
