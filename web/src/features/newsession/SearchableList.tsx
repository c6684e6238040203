// A picker with a search field and three collapsible sections: recent,
// favourites and all. Typing filters the first two; free input may name an
// item that is in no list yet (a folder typed by hand).
import { useState, type ReactNode } from "react";
import { Modal } from "../../ui/Modal";
import { t } from "../../text";

export interface ListItem {
  id: string;
  title: string;
  subtitle?: string;
  status?: { text: string; online: boolean };
  icon?: string;
}

export interface SearchableListProps {
  testId: string;
  items: ListItem[];
  recentIds: string[];
  favoriteIds: string[] | null;
  selectedId: string | null;
  placeholder: string;
  recentTitle: string;
  favoritesTitle: string;
  emptyText: string;
  /** Items that may not be removed from the favourites (the home folder). */
  fixedFavoriteIds?: string[];
  display: (item: ListItem) => string;
  matches: (item: ListItem, text: string) => boolean;
  /** Free input: the typed text as an item id, or null. */
  parse?: (text: string) => string | null;
  onSelect: (id: string) => void;
  onToggleFavorite?: (id: string) => void;
}

const RECENT_SHOWN = 5;

export function SearchableList(p: SearchableListProps) {
  const selected = p.items.find((i) => i.id === p.selectedId) ?? null;
  const [text, setText] = useState(selected ? p.display(selected) : "");
  const [open, setOpen] = useState({ recent: false, favorites: false, all: true });
  const [showAll, setShowAll] = useState(false);
  const byId = new Map(p.items.map((i) => [i.id, i]));
  const typing = text.trim() !== "" && text !== (selected ? p.display(selected) : "");
  const favoriteTexts = (p.favoriteIds ?? []).map((id) => byId.get(id)).filter(Boolean).map((i) => p.display(i!));
  const filter = (ids: string[], section: "recent" | "favorites") =>
    ids
      .map((id) => byId.get(id) ?? { id, title: id })
      .filter((i) => !typing || (section === "favorites" && favoriteTexts.includes(text)) || p.matches(i, text));
  const recent = filter(p.recentIds, "recent");
  const favorites = p.favoriteIds ? filter(p.favoriteIds, "favorites") : [];
  const parsed = p.parse ? p.parse(text.trim()) : null;
  const starEnabled = !!p.onToggleFavorite && parsed !== null && !(p.favoriteIds ?? []).includes(parsed);

  const removeFavorite = async (item: ListItem) => {
    const message = `Remove "${item.title}" from ${p.favoritesTitle.toLowerCase()}?`;
    if (await Modal.confirm("Remove Favorite", message, { confirmText: "Remove", destructive: true })) p.onToggleFavorite?.(item.id);
  };

  const row = (item: ListItem, section: string) => (
    <div className="ns-list-row" key={`${section}-${item.id}`} data-selected={item.id === p.selectedId}>
      <button className="row ns-pick" data-testid={`${p.testId}-item`} data-id={item.id} onClick={() => p.onSelect(item.id)}>
        {item.icon && <span className="ns-icon" aria-hidden>{item.icon}</span>}
        <span className="row-text">
          <span className="row-title">{p.display(item)}</span>
          {item.subtitle && <span className="row-subtitle">{item.subtitle}</span>}
        </span>
        {item.status && (
          <span className={`ns-status ${item.status.online ? "online" : "offline"}`}>
            <span className="ns-dot" aria-hidden />
            {item.status.text}
          </span>
        )}
        {item.id === p.selectedId && <span aria-hidden>✓</span>}
      </button>
      {section === "favorites" && p.onToggleFavorite && !(p.fixedFavoriteIds ?? []).includes(item.id) && (
        <button className="icon-button" aria-label="Remove Favorite" onClick={() => void removeFavorite(item)}>
          ★
        </button>
      )}
    </div>
  );

  const section = (key: "recent" | "favorites" | "all", title: string, items: ListItem[], footer?: ReactNode) => (
    <div className="group" data-testid={`${p.testId}-${key}`}>
      <button className="group-title ns-section-title" aria-expanded={open[key] || (key === "recent" && typing)} onClick={() => setOpen((o) => ({ ...o, [key]: !o[key] }))}>
        {open[key] || (key === "recent" && typing) ? "▾" : "▸"} {title}
      </button>
      {(open[key] || (key === "recent" && typing)) && (
        <div className="group-body">
          {items.length === 0 ? <div className="row ns-empty">{p.emptyText}</div> : items.map((i) => row(i, key))}
          {footer}
        </div>
      )}
    </div>
  );

  const recentShown = typing || showAll ? recent : recent.slice(0, RECENT_SHOWN);
  return (
    <div className="ns-searchable" data-testid={p.testId}>
      <div className="ns-search">
        <input
          className="text-input"
          value={text}
          placeholder={p.placeholder}
          aria-label={p.placeholder}
          data-testid={`${p.testId}-search`}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && parsed) p.onSelect(parsed);
          }}
        />
        {p.onToggleFavorite && (
          <button className="icon-button" aria-label="Favorite" disabled={!starEnabled} onClick={() => parsed && p.onToggleFavorite!(parsed)}>
            ☆
          </button>
        )}
      </div>
      {section(
        "recent",
        p.recentTitle,
        recentShown,
        !typing && recent.length > RECENT_SHOWN && (
          <button className="row ns-more" onClick={() => setShowAll((v) => !v)}>
            {showAll ? t("machineLauncher.showLess") : t("machineLauncher.showAll", { count: recent.length })}
          </button>
        ),
      )}
      {p.favoriteIds && section("favorites", p.favoritesTitle, favorites)}
      {section("all", p.recentTitle.replace("Recent ", "All "), p.items)}
    </div>
  );
}
