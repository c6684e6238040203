// Searching the session's file index in the core as the user types. One call
// in flight at a time; keystrokes that arrive meanwhile collapse into one
// follow-up call with the latest text, so a fast typist never queues a search
// per letter and an old answer never replaces a newer one.
import { useEffect, useRef, useState } from "react";
import type { BridgeClient } from "../../bridge/client";
import type { FileSearchEntry } from "../../bridge/protocol";

export const SEARCH_LIMIT = 100;

export interface FileSearchState {
  /** The query the results answer; null before the first answer. */
  query: string | null;
  results: FileSearchEntry[];
  searching: boolean;
}

type Wanted = { sessionId: string; query: string; generation: number };

const IDLE: FileSearchState = { query: null, results: [], searching: false };

export function useFileSearch(client: BridgeClient, sessionId: string, query: string, enabled: boolean, generation: number): FileSearchState {
  const [state, setState] = useState<FileSearchState>(IDLE);
  const wanted = useRef<Wanted | null>(null);
  const running = useRef(false);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  useEffect(() => {
    if (!enabled) {
      wanted.current = null;
      setState(IDLE);
      return;
    }
    wanted.current = { sessionId, query, generation };
    setState((s) => (s.searching ? s : { ...s, searching: true }));
    if (running.current) return;
    running.current = true;
    void (async () => {
      let done: Wanted | null = null;
      while (alive.current && wanted.current && wanted.current !== done) {
        const ask: Wanted = wanted.current;
        let results: FileSearchEntry[] = [];
        try {
          ({ entries: results } = await client.call("git.searchFiles", { sessionId: ask.sessionId, query: ask.query, limit: SEARCH_LIMIT }));
        } catch {
          // a failed search shows as no results; the next keystroke or refresh asks again
        }
        done = ask;
        if (alive.current && wanted.current === ask) setState({ query: ask.query, results, searching: false });
      }
      running.current = false;
    })();
  }, [client, sessionId, query, enabled, generation]);

  return state;
}
