// The profile editor. It receives a profile id (never the profile itself, so
// no key travels in a route or the history) and asks the core for the record.
import { useEffect, useState } from "react";
import type { ProfileDocumentation } from "../../bridge/protocol";
import { useCore } from "../../core/state";
import type { ScreenProps } from "../../nav/routes";
import { useNavigation } from "../../nav/router";
import { t, textFromData } from "../../text";
import { Modal } from "../../ui/Modal";
import { Glyph } from "../newsession/glyphs";
import { SessionTypeSelector } from "../newsession/pieces";
import { EnvironmentVariablesList } from "./EnvironmentVariables";
import type { EnvVar } from "./envVars";
import type { ProfileRecord } from "./types";
import "../newsession/newsession.css";
import "./profiles.css";

const MODES = [
  { key: "default", name: "Default", description: "Ask for permissions" },
  { key: "acceptEdits", name: "Accept Edits", description: "Auto-approve edits" },
  { key: "plan", name: "Plan", description: "Plan before executing" },
  { key: "bypassPermissions", name: "Yolo", description: "Skip all permissions" },
] as const;

export function ProfileEditScreen({ query }: ScreenProps) {
  const { client } = useCore();
  const id = query.get("profileId") ?? "new";
  const [loaded, setLoaded] = useState<{ profile: ProfileRecord; doc: ProfileDocumentation | null } | null>(null);
  useEffect(() => {
    let live = true;
    client.call("profiles.get", { id }).then(
      async (r) => {
        const fallback = r.profile ?? (await client.call("profiles.get", { id: "new" })).profile;
        if (live && fallback) setLoaded({ profile: fallback as ProfileRecord, doc: r.documentation });
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [client, id]);
  if (!loaded) return <div className="ns-loading" />;
  return <ProfileEditForm key={loaded.profile.id} profile={loaded.profile} doc={loaded.doc} machineId={query.get("machineId")} fromNewSession={query.get("from") === "new"} />;
}

function ProfileEditForm({ profile, doc, machineId, fromNewSession }: { profile: ProfileRecord; doc: ProfileDocumentation | null; machineId: string | null; fromNewSession: boolean }) {
  const { client } = useCore();
  const nav = useNavigation();
  const [name, setName] = useState(profile.name);
  const [sessionType, setSessionType] = useState<"simple" | "worktree">(profile.defaultSessionType ?? "simple");
  const [mode, setMode] = useState<string>(profile.defaultPermissionMode ?? "default");
  const [tmux, setTmux] = useState(profile.tmuxConfig?.sessionName !== undefined);
  const [tmuxName, setTmuxName] = useState(profile.tmuxConfig?.sessionName ?? "");
  const [tmuxDir, setTmuxDir] = useState(profile.tmuxConfig?.tmpDir ?? "");
  const [useScript, setUseScript] = useState(!!profile.startupBashScript);
  const [script, setScript] = useState(profile.startupBashScript ?? "");
  const [variables, setVariables] = useState<EnvVar[]>(profile.environmentVariables ?? []);
  const [error, setError] = useState<string | null>(null);

  const save = async () => {
    if (!name.trim()) return;
    const next: ProfileRecord = {
      ...profile,
      name: name.trim(),
      anthropicConfig: {},
      openaiConfig: {},
      azureOpenAIConfig: {},
      environmentVariables: variables,
      tmuxConfig: tmux ? { sessionName: tmuxName.trim(), ...(tmuxDir.trim() ? { tmpDir: tmuxDir.trim() } : {}) } : {},
      defaultSessionType: sessionType,
      defaultPermissionMode: mode as string,
      updatedAt: Date.now(),
    };
    if (useScript && script.trim()) next.startupBashScript = script.trim();
    else delete next.startupBashScript;
    const saved = await client.call("profiles.save", { profile: next });
    if (!saved.id) {
      setError(textFromData(saved.errorKey ?? "profileEditor.invalid"));
      return;
    }
    if (fromNewSession) await client.call("newSession.intent", { intent: { type: "selectProfile", profileId: saved.id } });
    nav.back();
  };

  return (
    <div className="grouped-list pe-form" data-testid="profile-editor">
      <div className="group">
        <label className="group-title" htmlFor="pe-name">{t("profiles.profileName")}</label>
        <input id="pe-name" className="text-input" data-testid="profile-name" value={name} placeholder={t("profiles.enterName")} onChange={(e) => (setName(e.target.value), setError(null))} />
        {error && <div className="form-error" role="alert" data-testid="profile-error">{error}</div>}
      </div>
      {profile.isBuiltIn && doc && (
        <div className="group pe-doc">
          <div className="group-title">Setup Instructions</div>
          <div className="form-note">{doc.description}</div>
          {doc.setupGuideUrl && (
            <button className="ns-link" onClick={() => void client.call("app.openExternal", { url: doc.setupGuideUrl }).catch(() => {})}>
              View Official Setup Guide
            </button>
          )}
        </div>
      )}
      <div className="group">
        <div className="group-title">Default Session Type</div>
        <SessionTypeSelector value={sessionType} onChange={setSessionType} />
      </div>
      <div className="group">
        <div className="group-title">Default Permission Mode</div>
        <div className="group-body" role="radiogroup">
          {MODES.map((m) => (
            <button key={m.key} role="radio" aria-checked={mode === m.key} className="row" onClick={() => setMode(m.key)}>
              <span className="row-text">
                <span className="row-title">{m.name}</span>
                <span className="row-subtitle">{m.description}</span>
              </span>
              {mode === m.key && <span aria-hidden>✓</span>}
            </button>
          ))}
        </div>
      </div>
      <div className="group">
        <label className="pe-check">
          <input type="checkbox" checked={tmux} onChange={(e) => setTmux(e.target.checked)} />
          Spawn Sessions in Tmux
        </label>
        <div className="form-note">
          {tmux ? "Sessions spawn in new tmux windows. Configure session name and temp directory below." : "Sessions spawn in regular shell (no tmux integration)"}
        </div>
        <label className="pe-field">
          Tmux Session Name ({t("common.optional")})
          <input className="text-input" value={tmuxName} disabled={!tmux} placeholder={tmux ? "Empty = first existing session" : "Disabled - tmux not enabled"} onChange={(e) => setTmuxName(e.target.value)} />
        </label>
        <div className="form-note">Leave empty to use first existing tmux session (or create &quot;quorvel&quot; if none exist). Specify name (e.g., &quot;my-work&quot;) for a specific session.</div>
        <label className="pe-field">
          Tmux Temp Directory ({t("common.optional")})
          <input className="text-input" value={tmuxDir} disabled={!tmux} placeholder="/tmp (optional)" onChange={(e) => setTmuxDir(e.target.value)} />
        </label>
        <div className="form-note">Temporary directory for tmux session files. Leave empty for system default.</div>
      </div>
      <div className="group">
        <label className="pe-check">
          <input type="checkbox" checked={useScript} onChange={(e) => setUseScript(e.target.checked)} />
          Startup Bash Script
        </label>
        <div className="form-note">
          {useScript ? "Executed before spawning each session. Use for dynamic setup, environment checks, or custom initialization." : "No startup script - sessions spawn directly"}
        </div>
        {useScript && (
          <div className="pe-script">
            <textarea className="text-input mono" rows={4} value={script} aria-label="Startup Bash Script" onChange={(e) => setScript(e.target.value)} />
            <button className="icon-button" aria-label={t("common.copy")} onClick={() => void navigator.clipboard?.writeText(script).catch(() => {})}><Glyph name="copy" /></button>
          </div>
        )}
      </div>
      <EnvironmentVariablesList variables={variables} doc={doc} machineId={machineId} onChange={setVariables} />
      <div className="form-buttons">
        <button className="button secondary" onClick={() => nav.back()}>{t("common.cancel")}</button>
        <button className="button primary" data-testid="profile-save" disabled={!name.trim()} onClick={() => void save().catch((e: Error) => Modal.alert(t("common.error"), e.message))}>
          {profile.isBuiltIn ? t("common.saveAs") : t("common.save")}
        </button>
      </div>
    </div>
  );
}
