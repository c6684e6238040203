import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useAuth } from "../auth/AuthProvider";
import { useCoreState } from "../../core/state";
import { Modal } from "../../ui/Modal";
import { useNavigation } from "../../nav/router";
import { t } from "../../text";
import { buildCommands, filterCommands, flatten, isPaletteShortcut, moveSelection, type Command, type PaletteSession } from "./commands";
import { useJumpToOldestPermission } from "../session/PermissionKeys";
import { JUMP_SHORTCUT_LABEL } from "../session/permissionKeys";
import { SEARCH_SHORTCUT_LABEL } from "../search/search";
import "./palette.css";

/** Sessions arrive with the sync work; until then the palette has no recent sessions. */
const NO_SESSIONS: PaletteSession[] = [];

export function CommandPaletteProvider({ children }: { children: ReactNode }) {
  const enabled = useCoreState((s) => s.localSettings.commandPaletteEnabled === true);
  const [open, setOpen] = useState(false);

  useEffect(() => {
    if (!enabled) {
      setOpen(false);
      return;
    }
    const onKey = (e: KeyboardEvent) => {
      if (!isPaletteShortcut(e)) return;
      e.preventDefault();
      e.stopPropagation();
      setOpen(true);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [enabled]);

  return (
    <>
      {children}
      {open && <CommandPalette onClose={() => setOpen(false)} />}
    </>
  );
}

function CommandPalette({ onClose }: { onClose: () => void }) {
  const nav = useNavigation();
  const { logout } = useAuth();
  const [query, setQuery] = useState("");
  const [selected, setSelected] = useState(0);
  const list = useRef<HTMLDivElement>(null);

  const jumpToPermission = useJumpToOldestPermission();
  const commands = useMemo(() => {
    const all = buildCommands({
      navigate: nav.push,
      navigateToSession: nav.navigateToSession,
      logout: () => logout().catch((e: Error) => Modal.alert(t("common.error"), e.message)),
      sessions: NO_SESSIONS,
    });
    const search: Command = {
      id: "search",
      title: t("search.paletteTitle"),
      subtitle: t("search.paletteSubtitle"),
      icon: "search",
      category: "Sessions",
      shortcut: SEARCH_SHORTCUT_LABEL,
      action: () => nav.push("/search"),
    };
    all.splice(2, 0, search);
    if (!jumpToPermission) return all;
    const jump: Command = {
      id: "oldest-permission",
      title: t("sessionScreen.jumpToPermission"),
      subtitle: t("sessionScreen.jumpToPermissionSubtitle"),
      icon: "key",
      category: "Sessions",
      shortcut: JUMP_SHORTCUT_LABEL,
      action: jumpToPermission,
    };
    return [jump, ...all];
  }, [nav, logout, jumpToPermission]);
  const groups = useMemo(() => filterCommands(commands, query), [commands, query]);
  const shown = useMemo(() => flatten(groups), [groups]);

  useEffect(() => setSelected(0), [query]);
  useEffect(() => {
    list.current?.querySelector(`[data-index="${selected}"]`)?.scrollIntoView?.({ block: "nearest" });
  }, [selected]);

  const run = (command: Command | undefined) => {
    if (!command) return;
    command.action();
    onClose();
  };

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      setSelected((i) => moveSelection(i, e.key === "ArrowDown" ? 1 : -1, shown.length));
    } else if (e.key === "Enter") {
      e.preventDefault();
      run(shown[selected]);
    } else if (e.key === "Escape") {
      e.preventDefault();
      onClose();
    }
  };

  let index = 0;
  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="palette" role="dialog" aria-label={t("commandPalette.placeholder")} data-testid="command-palette" onKeyDown={onKeyDown}>
        <input className="palette-input" autoFocus placeholder={t("commandPalette.placeholder")} value={query} onChange={(e) => setQuery(e.target.value)} />
        <div className="palette-list" ref={list}>
          {shown.length === 0 && <div className="palette-empty">No commands found</div>}
          {groups.map((group) => (
            <div key={group.category} className="palette-group">
              <div className="palette-category">{group.category}</div>
              {group.commands.map((command) => {
                const i = index++;
                return (
                  <div
                    key={command.id}
                    data-index={i}
                    data-testid={`command-${command.id}`}
                    className={`palette-item ${i === selected ? "selected" : ""}`}
                    onMouseEnter={() => setSelected(i)}
                    onClick={() => run(command)}
                  >
                    <span className="palette-text">
                      <span className="palette-title">{command.title}</span>
                      {command.subtitle && <span className="palette-subtitle">{command.subtitle}</span>}
                    </span>
                    {command.shortcut && <kbd className="palette-shortcut">{command.shortcut}</kbd>}
                  </div>
                );
              })}
            </div>
          ))}
        </div>
      </div>
    </div>
  );
}
