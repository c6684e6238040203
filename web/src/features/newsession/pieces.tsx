// Shared pieces of the new-session screens: the machine and folder selectors,
// the session-type selector, and how a start's outcome is told.
import type { ModeOption, NewSessionState, StartOutcome } from "../../bridge/protocol";
import { t, textFromData } from "../../text";
import { Modal } from "../../ui/Modal";
import { SearchableList, type ListItem } from "./SearchableList";
import type { Intent } from "./useNewSession";

export const optionName = (o: ModeOption) => (o.nameKey ? textFromData(o.nameKey) : o.name);

export function relativeToHome(path: string, home: string): string {
  const h = home.length > 1 ? home.replace(/[/\\]+$/, "") : home;
  if (!h) return path;
  if (path === h) return "~";
  if (path.startsWith(h + "/") || path.startsWith(h + "\\")) return "~" + path.slice(h.length);
  return path;
}

export function resolveAgainstHome(path: string, home: string): string {
  const h = home.length > 1 ? home.replace(/[/\\]+$/, "") : home;
  if (!h || !path.startsWith("~")) return path;
  if (path === "~") return h;
  if (path[1] === "/" || path[1] === "\\") {
    const sep = h.lastIndexOf("\\") > h.lastIndexOf("/") ? "\\" : "/";
    const rest = path.slice(2);
    return rest ? h + sep + (sep === "\\" ? rest.replace(/\//g, "\\") : rest) : h;
  }
  return path;
}

/** Shows a failed start; true when the start succeeded. */
export function tellOutcome(outcome: StartOutcome): outcome is { sessionId: string } {
  if (outcome.sessionId) return true;
  const message = outcome.errorKey
    ? textFromData(outcome.errorKey, outcome.errorParams)
    : (outcome.errorText ?? "Failed to start session. Make sure the daemon is running on the target machine.");
  Modal.alert(t("common.error"), message);
  return false;
}

export function SessionTypeSelector({ value, onChange }: { value: string; onChange: (v: "simple" | "worktree") => void }) {
  return (
    <fieldset className="ns-session-type" data-testid="session-type">
      <legend className="group-title">{t("newSession.sessionType.title")}</legend>
      {(["simple", "worktree"] as const).map((v) => (
        <label key={v} className="ns-radio">
          <input type="radio" name="session-type" checked={value === v} onChange={() => onChange(v)} />
          {t(`newSession.sessionType.${v}`)}
        </label>
      ))}
    </fieldset>
  );
}

export function MachineSelector({ state, intent, favorites, onPicked }: { state: NewSessionState; intent: (i: Intent) => void; favorites: boolean; onPicked?: () => void }) {
  const items: ListItem[] = state.machines.map((m) => ({
    id: m.id,
    title: m.name,
    subtitle: m.host !== m.name ? m.host : undefined,
    status: { text: m.online ? t("status.online") : t("status.offline"), online: m.online },
  }));
  if (items.length === 0) return <div className="ns-empty" data-testid="no-machines">No machines available</div>;
  return (
    <SearchableList
      testId="machine-list"
      items={items}
      recentIds={state.recentMachines}
      favoriteIds={favorites ? state.favoriteMachines : null}
      selectedId={state.machineId}
      placeholder="Type to filter machines..."
      recentTitle="Recent Machines"
      favoritesTitle="Favorite Machines"
      emptyText="No machines available"
      display={(i) => i.title}
      matches={(i, text) => i.title.toLowerCase().includes(text.toLowerCase()) || (i.subtitle ?? "").toLowerCase().includes(text.toLowerCase())}
      parse={(text) => items.find((i) => i.title === text)?.id ?? null}
      onSelect={(id) => {
        intent({ type: "selectMachine", machineId: id });
        onPicked?.();
      }}
      onToggleFavorite={favorites ? (id) => intent({ type: "toggleFavoriteMachine", machineId: id }) : undefined}
    />
  );
}

export function FolderSelector({ state, intent }: { state: NewSessionState; intent: (i: Intent) => void }) {
  const home = state.home;
  const ids = [...new Set([...state.recentFolders, ...state.favoriteFolders])];
  const items: ListItem[] = ids.map((p) => ({ id: p, title: relativeToHome(p, home), icon: p === home ? "⌂" : undefined }));
  return (
    <SearchableList
      key={state.machineId ?? "none"}
      testId="folder-list"
      items={items}
      recentIds={state.recentFolders}
      favoriteIds={state.favoriteFolders}
      fixedFavoriteIds={home ? [home] : []}
      selectedId={state.path || null}
      placeholder="Type to filter or enter custom directory..."
      recentTitle="Recent Directories"
      favoritesTitle="Favorite Directories"
      emptyText="No recent directories"
      display={(i) => relativeToHome(i.id, home)}
      matches={(i, text) => relativeToHome(i.id, home).toLowerCase().includes(text.toLowerCase())}
      parse={(text) => (text ? resolveAgainstHome(text, home) : null)}
      onSelect={(path) => intent({ type: "selectPath", path })}
      onToggleFavorite={(path) => intent({ type: "toggleFavoriteDirectory", path })}
    />
  );
}
