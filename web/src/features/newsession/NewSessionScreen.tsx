// The new-session screen: the plain layout (composer only) or the wizard
// (profile, machine, folder and mode sections above the composer). Every
// choice is the core's; this screen draws it and sends intents.
import { useRef, useState } from "react";
import { Glyph } from "./glyphs";
import type { NewSessionState } from "../../bridge/protocol";
import type { ScreenProps } from "../../nav/routes";
import { useNavigation } from "../../nav/router";
import { t } from "../../text";
import { Modal } from "../../ui/Modal";
import { useCore } from "../../core/state";
import { FolderSelector, MachineSelector, SessionTypeSelector, optionName, tellOutcome } from "./pieces";
import { useNewSessionIntent, useNewSessionState, useOpenNewSession, type Intent } from "./useNewSession";
import "./newsession.css";

const AGENT_NAMES: Record<string, string> = { claude: "Claude", codex: "Codex", gemini: "Gemini" };
const MODE_ICONS: Record<string, string> = {
  default: "🛡", acceptEdits: "✔", plan: "☰", bypassPermissions: "⚡", yolo: "⚡", "read-only": "👁", "safe-yolo": "🛡✔",
};
const INSTALL: Record<string, { hint: string; link: string; url: string }> = {
  claude: { hint: "Install: npm install -g @anthropic-ai/claude-code •", link: "View Installation Guide →", url: "https://docs.anthropic.com/en/docs/claude-code/setup" },
  codex: { hint: "Install: npm install -g codex-cli •", link: "View Installation Guide →", url: "https://github.com/openai/codex" },
  gemini: { hint: "Install gemini CLI if available •", link: "View Gemini Docs →", url: "https://ai.google.dev/gemini-api/docs" },
};

export function NewSessionScreen({ query }: ScreenProps) {
  const state = useNewSessionState();
  const open = { prompt: query.get("prompt") ?? undefined, machineId: query.get("machineId") ?? undefined, path: query.get("path") ?? undefined };
  useOpenNewSession(open, state?.open ? state.machineId : null);
  if (!state || !state.open) return <div className="ns-loading" data-testid="new-session-loading" />;
  return <NewSessionView state={state} />;
}

function NewSessionView({ state }: { state: NewSessionState }) {
  const nav = useNavigation();
  const send = useNewSessionIntent();
  const intent = (i: Intent) => void send(i).catch((e: Error) => Modal.alert(t("common.error"), e.message));
  const sections = useRef<Record<string, HTMLElement | null>>({});
  const scrollTo = (key: string) => {
    const el = sections.current[key];
    if (el) el.parentElement?.scrollTo({ top: el.offsetTop - 20, behavior: "smooth" });
  };

  const start = async () => {
    if (!state.machineId) return Modal.alert(t("common.error"), t("newSession.noMachineSelected"));
    if (!state.path.trim()) return Modal.alert(t("common.error"), t("newSession.noPathSelected"));
    const outcome = await send({ type: "send" });
    if (tellOutcome(outcome)) nav.replace(`/session/${encodeURIComponent(outcome.sessionId)}`);
  };

  const composer = (
    <Composer
      state={state}
      intent={intent}
      onSend={() => void start().catch((e: Error) => Modal.alert(t("common.error"), e.message))}
      onAgent={() => (state.wizard ? scrollTo("profile") : intent({ type: "cycleAgent" }))}
      onMachine={() => (state.wizard ? scrollTo("machine") : nav.push("/new/pick/machine"))}
      onFolder={() => (state.wizard ? scrollTo("folder") : state.machineId && nav.push(`/new/pick/path?machineId=${encodeURIComponent(state.machineId)}`))}
      onModeChanged={() => state.wizard && scrollTo("mode")}
    />
  );

  if (!state.wizard)
    return (
      <div className="ns-screen" data-testid="new-session" data-layout="plain">
        <div className="ns-spacer" />
        {state.experiments && <SessionTypeSelector value={state.sessionType} onChange={(v) => intent({ type: "setSessionType", sessionType: v })} />}
        {composer}
      </div>
    );

  const machine = state.machines.find((m) => m.id === state.machineId);
  return (
    <div className="ns-screen" data-testid="new-session" data-layout="wizard">
      <div className="ns-card">
        {machine && state.detection && (
          <div className="ns-chip-row" data-testid="machine-chip">
            <span>{machine.name}:</span>
            <span className={`ns-status ${machine.online ? "online" : "offline"}`}>
              <span className="ns-dot" aria-hidden />
              {machine.online ? "online" : "offline"}
            </span>
            {Object.entries(state.detection).map(([agent, present]) => (
              <span key={agent} className="ns-agent-mark">
                {present ? "✓" : "✗"} {agent}
              </span>
            ))}
          </div>
        )}
        <section ref={(el) => void (sections.current.profile = el)} className="ns-section">
          <h2 className="ns-section-heading">1. Choose AI Profile</h2>
          <p className="form-note">Choose which AI backend runs your session (Claude or Codex). Create custom profiles for alternative APIs.</p>
          <Warnings state={state} intent={intent} />
          <ProfileRows state={state} intent={intent} />
        </section>
        <section ref={(el) => void (sections.current.machine = el)} className="ns-section">
          <h2 className="ns-section-heading">2. Select Machine</h2>
          <MachineSelector state={state} intent={intent} favorites />
        </section>
        <section ref={(el) => void (sections.current.folder = el)} className="ns-section">
          <h2 className="ns-section-heading">3. Select Working Directory</h2>
          <FolderSelector state={state} intent={intent} />
        </section>
        <section ref={(el) => void (sections.current.mode = el)} className="ns-section">
          <h2 className="ns-section-heading">4. Permission Mode</h2>
          <div className="group-body" role="radiogroup">
            {state.permissionModes.map((m) => (
              <button
                key={m.key}
                role="radio"
                aria-checked={m.key === state.permissionMode}
                className="row"
                data-testid="mode-row"
                data-key={m.key}
                onClick={() => intent({ type: "setPermissionMode", key: m.key })}
              >
                <span className="ns-icon" aria-hidden>{MODE_ICONS[m.key] ?? "⚙"}</span>
                <span className="row-text">
                  <span className="row-title">{optionName(m)}</span>
                  {m.description && <span className="row-subtitle">{m.description}</span>}
                </span>
                {m.key === state.permissionMode && <span aria-hidden>✓</span>}
              </button>
            ))}
          </div>
        </section>
        {state.experiments && <Advanced state={state} intent={intent} />}
      </div>
      {composer}
    </div>
  );
}

function Advanced({ state, intent }: { state: NewSessionState; intent: (i: Intent) => void }) {
  const [open, setOpen] = useState(false);
  return (
    <section className="ns-section">
      <button className="ns-section-title group-title" aria-expanded={open} onClick={() => setOpen((v) => !v)}>
        {open ? "▾" : "▸"} Advanced Options
      </button>
      {open && <SessionTypeSelector value={state.sessionType} onChange={(v) => intent({ type: "setSessionType", sessionType: v })} />}
    </section>
  );
}

function Warnings({ state, intent }: { state: NewSessionState; intent: (i: Intent) => void }) {
  const { client } = useCore();
  return (
    <>
      {state.warnings.map((agent) => (
        <div key={agent} className="ns-warning" role="alert" data-testid="cli-warning">
          <div className="ns-warning-head">
            <strong>{AGENT_NAMES[agent]} CLI Not Detected</strong>
            <button className="icon-button" aria-label={t("common.cancel")} onClick={() => intent({ type: "dismissWarning", agent, scope: "visit" })}>
              ✕
            </button>
          </div>
          <div>
            Don&apos;t show this popup for{" "}
            <button className="ns-link" onClick={() => intent({ type: "dismissWarning", agent, scope: "machine" })}>this machine</button>{" "}
            <button className="ns-link" onClick={() => intent({ type: "dismissWarning", agent, scope: "global" })}>any machine</button>
          </div>
          <div className="mono">
            {INSTALL[agent]?.hint}{" "}
            <button className="ns-link" onClick={() => void client.call("app.openExternal", { url: INSTALL[agent]!.url }).catch(() => {})}>
              {INSTALL[agent]?.link}
            </button>
          </div>
        </div>
      ))}
    </>
  );
}

function ProfileRows({ state, intent }: { state: NewSessionState; intent: (i: Intent) => void }) {
  const nav = useNavigation();
  const { client } = useCore();
  const edit = (id: string) =>
    nav.push(`/new/pick/profile-edit?profileId=${encodeURIComponent(id)}${state.machineId ? `&machineId=${encodeURIComponent(state.machineId)}` : ""}&from=new`);
  const selected = state.profiles.find((p) => p.id === state.profileId);
  const remove = async (id: string, name: string) => {
    const sure = await Modal.confirm(t("profiles.delete.title"), t("profiles.delete.message", { name }), {
      confirmText: t("profiles.delete.confirm"),
      cancelText: t("profiles.delete.cancel"),
      destructive: true,
    });
    if (sure) intent({ type: "deleteProfile", profileId: id });
  };
  const duplicate = async (id: string) => {
    const { profile } = await client.call("profiles.duplicate", { id });
    const saved = await client.call("profiles.save", { profile });
    if (saved.id) intent({ type: "selectProfile", profileId: saved.id });
    else if (saved.errorKey) Modal.alert(t("common.error"), saved.errorKey);
  };
  const rows = [...state.profiles.filter((p) => !p.isBuiltIn), ...state.profiles.filter((p) => p.isBuiltIn)];
  return (
    <div className="group-body" data-testid="profile-rows">
      {rows.map((p) => (
        <div key={p.id} className="ns-list-row" data-disabled={!p.available}>
          <button
            className="row ns-pick"
            data-testid="profile-row"
            data-id={p.id}
            aria-pressed={p.id === state.profileId}
            disabled={!p.selectable}
            onClick={() => intent({ type: "selectProfile", profileId: p.id })}
          >
            <span className="ns-icon" aria-hidden>{p.icon}</span>
            <span className="row-text">
              <span className="row-title">{p.name}</span>
              <span className="row-subtitle">{p.subtitle}</span>
            </span>
            {p.id === state.profileId && <span aria-hidden>✓</span>}
          </button>
          {!p.isBuiltIn && (
            <>
              <button className="icon-button" aria-label={t("profiles.delete.confirm")} onClick={() => void remove(p.id, p.name)}><Glyph name="trash" /></button>
              <button className="icon-button" aria-label="Duplicate" onClick={() => void duplicate(p.id)}><Glyph name="copy" /></button>
            </>
          )}
          <button className="icon-button" aria-label={t("profiles.editProfile")} onClick={() => edit(p.id)}><Glyph name="edit" /></button>
        </div>
      ))}
      <div className="ns-profile-actions">
        <button className="button secondary" data-testid="profile-add" onClick={() => edit("new")}>Add</button>
        <button className="button secondary" disabled={!selected} onClick={() => selected && void duplicate(selected.id)}>Duplicate</button>
        <button className="button secondary" disabled={!selected || selected.isBuiltIn} onClick={() => selected && void remove(selected.id, selected.name)}>
          Delete
        </button>
      </div>
    </div>
  );
}

interface ComposerProps {
  state: NewSessionState;
  intent: (i: Intent) => void;
  onSend: () => void;
  onAgent: () => void;
  onMachine: () => void;
  onFolder: () => void;
  onModeChanged: () => void;
}

/** The first message with the choices as buttons under it. */
function Composer({ state, intent, onSend, onAgent, onMachine, onFolder, onModeChanged }: ComposerProps) {
  const [text, setText] = useState(state.text);
  const machine = state.machines.find((m) => m.id === state.machineId);
  return (
    <div className="ns-composer" data-testid="composer">
      <textarea
        className="ns-input"
        data-testid="first-message"
        value={text}
        rows={3}
        placeholder="What would you like to work on?"
        aria-label="What would you like to work on?"
        onChange={(e) => {
          setText(e.target.value);
          intent({ type: "setText", text: e.target.value });
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter" && (e.metaKey || e.ctrlKey) && state.canSend) onSend();
        }}
      />
      <div className="ns-chips">
        <button className="ns-chip" data-testid="agent-button" onClick={onAgent}>
          {AGENT_NAMES[state.agent]}
        </button>
        <button className="ns-chip" data-testid="machine-button" onClick={onMachine}>
          {machine?.name ?? t("agentInput.noMachinesAvailable")}
        </button>
        <button className="ns-chip" data-testid="folder-button" onClick={onFolder} disabled={!state.machineId}>
          {state.pathDisplay || "—"}
        </button>
        <label className="ns-chip">
          <span className="visually-hidden">{t("agentInput.permissionMode.title")}</span>
          <select
            data-testid="mode-select"
            value={state.permissionMode}
            onChange={(e) => {
              intent({ type: "setPermissionMode", key: e.target.value });
              onModeChanged();
            }}
          >
            {state.permissionModes.map((m) => (
              <option key={m.key} value={m.key}>
                {optionName(m)}
              </option>
            ))}
          </select>
        </label>
        <label className="ns-chip">
          <span className="visually-hidden">{t("agentInput.model.title")}</span>
          <select data-testid="model-select" value={state.model ?? ""} onChange={(e) => intent({ type: "setModel", key: e.target.value })}>
            {state.models.map((m) => (
              <option key={m.key} value={m.key}>
                {optionName(m)}
              </option>
            ))}
          </select>
        </label>
        <span className="ns-grow" />
        <button className="button primary ns-send" data-testid="send" aria-label={t("newSessionFlow.send")} disabled={!state.canSend || state.sending} onClick={onSend}>
          {state.sending ? <span className="spinner" aria-label={t("common.loading")} /> : "↑"}
        </button>
      </div>
    </div>
  );
}
