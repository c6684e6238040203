// The settings list of backend profiles: choose the one new sessions start
// with, edit, delete or add one.
import { useEffect, useState, type ReactNode } from "react";
import { Glyph } from "../newsession/glyphs";
import { useCore, useSettings } from "../../core/state";
import { useNavigation } from "../../nav/router";
import { t } from "../../text";
import { Modal } from "../../ui/Modal";
import type { ProfileRecord } from "./types";
import "./profiles.css";

const BUILT_IN_IDS = ["anthropic", "deepseek", "zai", "openai", "azure-openai"];

export function ProfilesScreen() {
  const { client, applySettings } = useCore();
  const settings = useSettings();
  const nav = useNavigation();
  const user = (settings.profiles ?? []) as ProfileRecord[];
  const selected = settings.lastUsedProfile ?? null;
  const [builtIns, setBuiltIns] = useState<ProfileRecord[]>([]);
  useEffect(() => {
    let live = true;
    Promise.all(BUILT_IN_IDS.map((id) => client.call("profiles.get", { id }))).then(
      (all) => live && setBuiltIns(all.map((r) => r.profile as ProfileRecord | null).filter((p): p is ProfileRecord => !!p && p.isBuiltIn === true)),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [client]);

  const choose = (id: string | null) => void applySettings({ lastUsedProfile: id }).catch(() => {});
  const edit = (id: string) => nav.push(`/new/pick/profile-edit?profileId=${encodeURIComponent(id)}`);
  const remove = async (p: ProfileRecord) => {
    const sure = await Modal.confirm(t("profiles.delete.title"), t("profiles.delete.message", { name: p.name }), {
      confirmText: t("profiles.delete.confirm"),
      cancelText: t("profiles.delete.cancel"),
      destructive: true,
    });
    if (!sure) return;
    const delta: Record<string, unknown> = { profiles: user.filter((x) => x.id !== p.id) };
    if (selected === p.id) delta.lastUsedProfile = null;
    await applySettings(delta);
  };

  const row = (id: string | null, title: string, subtitle: string, actions?: ReactNode) => (
    <div className="ns-list-row" key={id ?? "none"}>
      <button className="row ns-pick" data-testid="profiles-row" data-id={id ?? ""} aria-pressed={selected === id} onClick={() => choose(id)}>
        <span className="row-text">
          <span className="row-title">{title}</span>
          <span className="row-subtitle">{subtitle}</span>
        </span>
        {selected === id && <span aria-hidden>✓</span>}
      </button>
      {actions}
    </div>
  );
  const editButton = (id: string) => (
    <button className="icon-button" aria-label={t("profiles.editProfile")} data-testid="profiles-edit" onClick={() => edit(id)}><Glyph name="edit" /></button>
  );

  return (
    <div className="grouped-list" data-testid="profiles-screen">
      <div className="group">
        <div className="group-body">
          {row(null, t("profiles.noProfile"), t("profiles.noProfileDescription"))}
          {builtIns.map((p) =>
            row(p.id, p.name, [p.anthropicConfig?.model || "Default model", p.anthropicConfig?.baseUrl].filter(Boolean).join(" • "), editButton(p.id)),
          )}
          {user.map((p) =>
            row(
              p.id,
              p.name,
              [
                p.anthropicConfig?.model || p.openaiConfig?.model || t("profiles.defaultModel"),
                p.tmuxConfig?.sessionName ? `tmux: ${p.tmuxConfig.sessionName}` : null,
                p.tmuxConfig?.tmpDir ? `dir: ${p.tmuxConfig.tmpDir}` : null,
              ]
                .filter(Boolean)
                .join(" • "),
              <>
                {editButton(p.id)}
                <button className="icon-button" aria-label={t("profiles.delete.confirm")} onClick={() => void remove(p)}><Glyph name="trash" /></button>
              </>,
            ),
          )}
          <button className="row" data-testid="profiles-add" onClick={() => edit("new")}>
            <span className="row-text">
              <span className="row-title">{t("profiles.addProfile")}</span>
            </span>
          </button>
        </div>
      </div>
    </div>
  );
}
