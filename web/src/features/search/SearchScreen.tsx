// Search across every conversation this device has loaded: the core keeps the
// index; the screen asks as the user types and leads to the message found.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import type { SearchGroup } from "../../bridge/protocol";
import { useCore, useCoreState } from "../../core/state";
import { useNavigation } from "../../nav/router";
import { t } from "../../text";
import { sessionName, relativeTime } from "../sessions/display";
import { messageFocus } from "../session/messageFocus";
import { SearchGlyph } from "../files/glyphs";
import { segments } from "./search";
import "./search.css";

type Answer = { text: string; groups: SearchGroup[]; indexed: number };

// Typing pauses this long before the core is asked; one question at a time.
const DEBOUNCE_MS = 120;

function useSearch(text: string): { answer: Answer | null; busy: boolean; failed: boolean } {
  const { client } = useCore();
  const [answer, setAnswer] = useState<Answer | null>(null);
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    const query = text.trim();
    if (!query) {
      setAnswer(null);
      setBusy(false);
      return;
    }
    let current = true;
    setBusy(true);
    const timer = setTimeout(() => {
      client.call("search.messages", { text: query, limit: 200 }).then(
        (result) => {
          if (!current) return;
          setAnswer(result);
          setFailed(false);
          setBusy(false);
        },
        () => {
          if (!current) return;
          setFailed(true);
          setBusy(false);
        },
      );
    }, DEBOUNCE_MS);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [client, text]);
  return { answer, busy, failed };
}

export function SearchScreen() {
  const nav = useNavigation();
  const sessions = useCoreState((s) => s.store.sessions);
  const [text, setText] = useState("");
  const { answer, busy, failed } = useSearch(text);
  const input = useRef<HTMLInputElement>(null);
  const results = useRef<HTMLDivElement>(null);
  const now = Date.now();

  useEffect(() => input.current?.focus(), []);

  const open = (sessionId: string, messageId: string) => {
    messageFocus.set({ sessionId, messageId });
    nav.navigateToSession(sessionId);
  };

  // Up and down move between results; from the field, down enters the list.
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    const buttons = [...(results.current?.querySelectorAll<HTMLButtonElement>(".search-hit") ?? [])];
    if (buttons.length === 0) return;
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    e.preventDefault();
    if (at < 0) {
      if (e.key === "ArrowDown") buttons[0].focus();
      return;
    }
    const next = at + (e.key === "ArrowDown" ? 1 : -1);
    if (next < 0) input.current?.focus();
    else buttons[Math.min(next, buttons.length - 1)].focus();
  };

  const query = text.trim();
  const groups = answer && answer.text === query ? answer.groups : [];
  const hitCount = groups.reduce((n, g) => n + g.hits.length, 0);

  return (
    <div className="search-screen" data-testid="search-screen" onKeyDown={onKeyDown}>
      <label className="search-field">
        <SearchGlyph />
        <input
          ref={input}
          type="search"
          value={text}
          onChange={(e) => setText(e.target.value)}
          placeholder={t("search.placeholder")}
          aria-label={t("search.placeholder")}
          data-testid="search-input"
          spellCheck={false}
          autoComplete="off"
        />
        {busy && <span className="spinner small" aria-label={t("common.loading")} />}
      </label>
      {!query && (
        <div className="search-center" data-testid="search-idle">
          <div className="search-hint">{t("search.hint")}</div>
          <div className="search-scope">{t("search.scope")}</div>
        </div>
      )}
      {query && failed && (
        <div className="search-center" role="alert" data-testid="search-failed">
          {t("search.failed")}
        </div>
      )}
      {query && !failed && answer && answer.text === query && groups.length === 0 && (
        <div className="search-center" data-testid="search-empty">
          <div className="search-hint">{t("search.noResults", { query })}</div>
          <div className="search-scope">{t("search.scope")}</div>
        </div>
      )}
      {groups.length > 0 && (
        <div className="search-results" ref={results} data-testid="search-results" aria-live="polite">
          <div className="search-count">{t("search.count", { count: hitCount, sessions: groups.length })}</div>
          {groups.map((group) => {
            const session = sessions[group.sessionId];
            return (
              <section key={group.sessionId} className="search-group" data-testid="search-group" data-session-id={group.sessionId}>
                <h2 className="search-group-title">{session ? sessionName(session) : t("search.unknownSession")}</h2>
                <ul>
                  {group.hits.map((hit) => (
                    <li key={hit.messageId}>
                      <button type="button" className="search-hit" data-testid="search-hit" data-message-id={hit.messageId} onClick={() => open(group.sessionId, hit.messageId)}>
                        <span className="search-line">
                          {segments(hit.line, hit.ranges).map((s, i) => (s.match ? <mark key={i}>{s.text}</mark> : <span key={i}>{s.text}</span>))}
                        </span>
                        <span className="search-age">{relativeTime(hit.createdAt, now)}</span>
                      </button>
                    </li>
                  ))}
                </ul>
              </section>
            );
          })}
        </div>
      )}
    </div>
  );
}
