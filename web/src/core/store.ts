// The core's store as the UI mirrors it: a snapshot, then patches that name what
// changed. Pure functions, so that the provider and the tests share them.
import type {
  FeedState,
  Machine,
  Message,
  Session,
  SessionListViewItem,
  SessionsDataEntry,
  StorePatch,
  StoreSnapshot,
} from "../bridge/protocol";

/** Lists being gathered from a change that comes in parts; the held ones show meanwhile. */
export type PendingLists = {
  to: number;
  next: number;
  sessionsData: SessionsDataEntry[];
  sessionListViewData: SessionListViewItem[];
};

export type StoreState = StoreSnapshot & { pendingLists?: PendingLists | null };

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const recordOf = <T>(v: unknown): Record<string, T> => (isObject(v) ? (v as Record<string, T>) : {});

const emptyFeed: FeedState = { items: [], head: null, tail: null, hasMore: false, loaded: false };

export function emptyStore(): StoreState {
  return {
    sessions: {},
    machines: {},
    sessionsData: null,
    sessionListViewData: null,
    listsVersion: 0,
    isDataReady: false,
    gitStatus: {},
    artifacts: {},
    friends: {},
    friendsLoaded: false,
    users: {},
    feed: emptyFeed,
    socket: { status: "disconnected", lastConnectedAt: null, lastDisconnectedAt: null },
    realtime: { status: "disconnected", mode: "idle" },
  };
}

/** Whatever the core sent, a store the screens can rely on. */
export function storeFromSnapshot(raw: unknown): StoreState {
  if (!isObject(raw)) return emptyStore();
  const base = emptyStore();
  return {
    sessions: recordOf<Session>(raw.sessions),
    machines: recordOf<Machine>(raw.machines),
    sessionsData: Array.isArray(raw.sessionsData) ? (raw.sessionsData as SessionsDataEntry[]) : null,
    sessionListViewData: Array.isArray(raw.sessionListViewData) ? (raw.sessionListViewData as SessionListViewItem[]) : null,
    listsVersion: typeof raw.listsVersion === "number" ? raw.listsVersion : 0,
    isDataReady: raw.isDataReady === true,
    gitStatus: recordOf(raw.gitStatus),
    artifacts: recordOf(raw.artifacts),
    friends: recordOf(raw.friends),
    friendsLoaded: raw.friendsLoaded === true,
    users: recordOf(raw.users),
    feed: isObject(raw.feed) ? ({ ...emptyFeed, ...raw.feed } as FeedState) : base.feed,
    socket: isObject(raw.socket) ? ({ ...base.socket, ...raw.socket } as StoreState["socket"]) : base.socket,
    realtime: isObject(raw.realtime) ? ({ ...base.realtime, ...raw.realtime } as StoreState["realtime"]) : base.realtime,
  };
}

function applyById<T extends { id: string }>(map: Record<string, T>, change: { upserts?: T[]; removed?: string[] } | undefined) {
  if (!change) return map;
  const next = { ...map };
  for (const id of change.removed ?? []) delete next[id];
  for (const record of change.upserts ?? []) if (record && typeof record.id === "string") next[record.id] = record;
  return next;
}

/** One `store.changed` patch on top of the current state; untouched parts keep their identity. */
export function applyStorePatch(state: StoreState, patch: StorePatch): StoreState {
  if (!patch || typeof patch !== "object") return state;
  const next: StoreState = { ...state };
  if (patch.sessions) {
    next.sessions = applyById(state.sessions, patch.sessions);
    // Only the fields that move with activity: laid over the held record.
    for (const fields of patch.sessions.activity ?? []) {
      const held = fields && next.sessions[fields.id];
      if (!held) continue;
      if (next.sessions === state.sessions) next.sessions = { ...state.sessions };
      next.sessions[fields.id] = { ...held, ...fields };
    }
  }
  if (patch.machines) next.machines = applyById(state.machines, patch.machines);
  if (patch.lists) Object.assign(next, applyListsPatch(state, patch.lists));
  if (typeof patch.isDataReady === "boolean") next.isDataReady = patch.isDataReady;
  if (patch.gitStatus) {
    const git = { ...state.gitStatus };
    for (const id of patch.gitStatus.removed ?? []) delete git[id];
    Object.assign(git, patch.gitStatus.upserts ?? {});
    next.gitStatus = git;
  }
  if (patch.artifacts) next.artifacts = patch.artifacts;
  if (patch.friends) {
    next.friends = patch.friends.friends;
    next.friendsLoaded = patch.friends.friendsLoaded;
  }
  if (patch.users) next.users = patch.users;
  if (patch.feed) next.feed = patch.feed;
  if (patch.socket) next.socket = patch.socket;
  if (patch.realtime) next.realtime = patch.realtime;
  return next;
}

type ListSplice<T> = { at: number; remove: number; insert: T[] };

function spliced<T>(list: T[], splices: ListSplice<T>[]): T[] {
  let out = list;
  for (const s of splices ?? []) out = out.slice(0, s.at).concat(s.insert ?? [], out.slice(s.at + s.remove));
  return out;
}

/**
 * A change of the session lists: splices from the version this page holds to a
 * newer one, maybe in parts. Parts gather aside and the lists change only with
 * the last, so that a half-sent list never shows. A part already applied, one
 * older than what is held or one not built on it changes nothing, so a repeat is
 * harmless.
 */
export function applyListsPatch(state: StoreState, patch: NonNullable<StorePatch["lists"]>): Partial<StoreState> {
  const held = state.listsVersion ?? 0;
  if (typeof patch.to !== "number" || patch.to <= held) return {};
  let pending = state.pendingLists ?? null;
  if (!pending || pending.to !== patch.to) {
    if (patch.from !== held || patch.part !== 0) return {};
    pending = { to: patch.to, next: 0, sessionsData: state.sessionsData ?? [], sessionListViewData: state.sessionListViewData ?? [] };
  }
  if (patch.part !== pending.next) return {};
  pending = {
    to: patch.to,
    next: pending.next + 1,
    sessionsData: spliced(pending.sessionsData, patch.sessionsData),
    sessionListViewData: spliced(pending.sessionListViewData, patch.sessionListViewData),
  };
  if (patch.more) return { pendingLists: pending };
  return {
    sessionsData: pending.sessionsData,
    sessionListViewData: pending.sessionListViewData,
    listsVersion: patch.to,
    pendingLists: null,
  };
}

/**
 * A tool call whose sub-agent grew comes as its own fields with `childrenUpserts`
 * in place of `children`: the children that are new or changed, by id (each a
 * full child or, for a nested sub-agent, this form again). Merged into the held
 * message it gives what the whole message would have been; without one held it
 * says nothing.
 */
const isDelta = (m: Message): boolean => Array.isArray(m.childrenUpserts);

export function mergeMessageDelta(held: Message, delta: Message): Message {
  const { childrenUpserts = [], ...fields } = delta;
  const children = Array.isArray(held.children) ? [...(held.children as Message[])] : [];
  const at = new Map(children.map((c, i) => [c.id, i]));
  for (const child of childrenUpserts) {
    const i = at.get(child.id);
    if (i !== undefined) children[i] = isDelta(child) ? mergeMessageDelta(children[i], child) : child;
    else if (!isDelta(child)) {
      at.set(child.id, children.length);
      children.push(child);
    }
  }
  return { ...fields, children };
}

/** Changed messages put in place: replaced (or merged) by id, new ones by time (newest first). */
export function upsertMessages(list: Message[], upserts: Message[]): Message[] {
  if (upserts.length === 0) return list;
  // In arrival order, so that several changes of one message build on each other.
  const byId = new Map<string, Message>();
  let held: Map<string, Message> | null = null;
  for (const u of upserts) {
    if (!isDelta(u)) {
      byId.set(u.id, u);
      continue;
    }
    held ??= new Map(list.map((m) => [m.id, m]));
    const base = byId.get(u.id) ?? held.get(u.id);
    if (base) byId.set(u.id, mergeMessageDelta(base, u));
  }
  if (byId.size === 0) return list;
  const next = list.map((m) => {
    const changed = byId.get(m.id);
    if (!changed) return m;
    byId.delete(m.id);
    return changed;
  });
  if (byId.size === 0) return next;
  // Stable sort keeps equal times in the order they arrived, as the core does.
  return [...next, ...byId.values()].sort((a, b) => b.createdAt - a.createdAt);
}

/** The grouped list with its sessions, once the first load is in. */
export type SessionListRow =
  | { type: "active-sessions"; sessions: Session[] }
  | { type: "header"; title: string }
  | { type: "session"; session: Session };

export function sessionListRows(state: Pick<StoreState, "sessions" | "sessionListViewData" | "isDataReady">): SessionListRow[] | null {
  if (!state.isDataReady || !state.sessionListViewData) return null;
  const rows: SessionListRow[] = [];
  for (const item of state.sessionListViewData) {
    if (item.type === "header") rows.push(item);
    else if (item.type === "active-sessions") {
      const sessions = item.sessionIds.map((id) => state.sessions[id]).filter((s): s is Session => !!s);
      if (sessions.length > 0) rows.push({ type: "active-sessions", sessions });
    } else {
      const session = state.sessions[item.sessionId];
      if (session) rows.push({ type: "session", session });
    }
  }
  return rows;
}
