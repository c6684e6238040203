// Finding people by user name: results follow the typed text (see UserSearch),
// and a result's button sends a friend request.
import { useEffect, useRef, useState } from "react";
import type { UserProfile } from "../../bridge/protocol";
import { useCore } from "../../core/state";
import { useNavigation } from "../../nav/router";
import { t } from "../../text";
import { Modal } from "../../ui/Modal";
import { userRoute } from "./FriendsScreen";
import { requestFailureKey, searchButton, UserSearch, type SearchView } from "./logic";
import { UserRow } from "./UserRow";
import "./friends.css";

export function SearchScreen() {
  const { client } = useCore();
  const nav = useNavigation();
  const [text, setText] = useState("");
  const [view, setView] = useState<SearchView>({ query: "", results: null, searching: false });
  const [busy, setBusy] = useState<Set<string>>(new Set());
  const search = useRef<UserSearch | null>(null);
  if (!search.current) search.current = new UserSearch((query) => client.call("users.search", { query }).then((r) => r.users), setView);
  useEffect(() => () => search.current?.close(), []);

  const change = (value: string) => {
    setText(value);
    search.current!.setText(value);
  };

  const add = async (user: UserProfile) => {
    if (busy.has(user.id)) return;
    setBusy((b) => new Set(b).add(user.id));
    try {
      const { user: answer } = await client.call("friends.add", { uid: user.id });
      if (answer) search.current!.updateUser(answer);
      else Modal.alert(t("common.error"), t("friends.bothMustHaveGithub"));
    } catch (e) {
      Modal.alert(t("common.error"), t(requestFailureKey(e)));
    } finally {
      setBusy((b) => {
        const next = new Set(b);
        next.delete(user.id);
        return next;
      });
    }
  };

  const results = view.results;
  return (
    <div className="grouped-list friends-search" data-testid="friends-search">
      <div className="group">
        <div className="group-title">{t("friends.searchInstructions")}</div>
        <input
          className="text-input"
          data-testid="friends-search-input"
          value={text}
          autoFocus
          placeholder={t("friends.searchPlaceholder")}
          autoCapitalize="none"
          autoCorrect="off"
          spellCheck={false}
          aria-label={t("friends.searchPlaceholder")}
          onChange={(e) => change(e.target.value)}
        />
      </div>
      {view.searching && !results ? (
        <div className="friends-state" data-testid="friends-searching">
          <span className="spinner" />
          <span>{t("friends.searching")}</span>
        </div>
      ) : results && results.length > 0 ? (
        <div className="group" data-testid="friends-results" data-query={view.query}>
          <div className="group-body">
            {results.map((user) => {
              const button = searchButton(user.status);
              return (
                <UserRow
                  key={user.id}
                  user={user}
                  size={48}
                  testId="search-result"
                  onPress={() => nav.push(userRoute(user.id))}
                  right={
                    busy.has(user.id) ? (
                      <span className="spinner small" data-testid="search-result-busy" />
                    ) : (
                      <button className={`button ${button.enabled ? "primary" : "secondary"} user-row-action`} disabled={!button.enabled}
                        data-testid="search-result-action" onClick={() => void add(user)}>
                        {t(button.key)}
                      </button>
                    )
                  }
                />
              );
            })}
          </div>
        </div>
      ) : view.query ? (
        <div className="friends-state" data-testid="friends-no-results">
          <div className="friends-state-title">{t("friends.noUserFound")}</div>
          <div className="friends-state-text">{t("friends.checkUsername")}</div>
        </div>
      ) : (
        <div className="friends-state" data-testid="friends-how-to">
          <div className="friends-state-title">{t("friends.howToFind")}</div>
          <div className="friends-state-text">{t("friends.findInstructions")}</div>
        </div>
      )}
    </div>
  );
}
