// SQLite storage of the relay: ciphertext, versions and sequence numbers only.
import Database from 'better-sqlite3';
import { randomBytes } from 'node:crypto';

export const newId = (): string => 'c' + randomBytes(15).toString('base64url').toLowerCase().replace(/[-_]/g, 'x');

const SCHEMA = `
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS accounts (
  id TEXT PRIMARY KEY, public_key TEXT UNIQUE NOT NULL, seq INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
  settings TEXT, settings_version INTEGER NOT NULL DEFAULT 0,
  first_name TEXT, last_name TEXT, avatar TEXT, github TEXT, bio TEXT,
  connected_services TEXT NOT NULL DEFAULT '[]');
CREATE TABLE IF NOT EXISTS used_challenges (digest TEXT PRIMARY KEY, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS link_requests (
  public_key TEXT NOT NULL, kind TEXT NOT NULL, supports_v2 INTEGER NOT NULL DEFAULT 0,
  response TEXT, account_id TEXT, created_at INTEGER NOT NULL, PRIMARY KEY (public_key, kind));
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY, account_id TEXT NOT NULL, tag TEXT NOT NULL, seq INTEGER NOT NULL,
  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
  metadata TEXT NOT NULL, metadata_version INTEGER NOT NULL DEFAULT 0,
  agent_state TEXT, agent_state_version INTEGER NOT NULL DEFAULT 0,
  data_encryption_key TEXT, active INTEGER NOT NULL DEFAULT 0, active_at INTEGER NOT NULL DEFAULT 0,
  message_seq INTEGER NOT NULL DEFAULT 0, UNIQUE (account_id, tag));
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY, session_id TEXT NOT NULL, seq INTEGER NOT NULL, local_id TEXT,
  content TEXT NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
  UNIQUE (session_id, seq));
CREATE UNIQUE INDEX IF NOT EXISTS messages_local ON messages (session_id, local_id) WHERE local_id IS NOT NULL;
CREATE TABLE IF NOT EXISTS machines (
  account_id TEXT NOT NULL, id TEXT NOT NULL, seq INTEGER NOT NULL,
  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
  metadata TEXT NOT NULL, metadata_version INTEGER NOT NULL DEFAULT 0,
  daemon_state TEXT, daemon_state_version INTEGER NOT NULL DEFAULT 0,
  data_encryption_key TEXT, active INTEGER NOT NULL DEFAULT 0, active_at INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (account_id, id));
CREATE TABLE IF NOT EXISTS artifacts (
  id TEXT PRIMARY KEY, account_id TEXT NOT NULL, header TEXT NOT NULL, header_version INTEGER NOT NULL,
  body TEXT, body_version INTEGER NOT NULL, data_encryption_key TEXT NOT NULL, seq INTEGER NOT NULL,
  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS relationships (
  from_id TEXT NOT NULL, to_id TEXT NOT NULL, status TEXT NOT NULL, PRIMARY KEY (from_id, to_id));
CREATE TABLE IF NOT EXISTS feed (
  id TEXT PRIMARY KEY, account_id TEXT NOT NULL, counter INTEGER NOT NULL, body TEXT NOT NULL,
  repeat_key TEXT, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS usage (
  account_id TEXT NOT NULL, session_id TEXT, report_key TEXT NOT NULL, model TEXT NOT NULL,
  timestamp INTEGER NOT NULL, tokens REAL NOT NULL, cost REAL NOT NULL);
`;

export interface AccountRow {
  id: string; public_key: string; seq: number; created_at: number; updated_at: number;
  settings: string | null; settings_version: number; first_name: string | null; last_name: string | null;
  avatar: string | null; github: string | null; bio: string | null; connected_services: string;
}
export interface SessionRow {
  id: string; account_id: string; tag: string; seq: number; created_at: number; updated_at: number;
  metadata: string; metadata_version: number; agent_state: string | null; agent_state_version: number;
  data_encryption_key: string | null; active: number; active_at: number; message_seq: number;
}
export interface MessageRow {
  id: string; session_id: string; seq: number; local_id: string | null; content: string; created_at: number; updated_at: number;
}
export interface MachineRow {
  account_id: string; id: string; seq: number; created_at: number; updated_at: number;
  metadata: string; metadata_version: number; daemon_state: string | null; daemon_state_version: number;
  data_encryption_key: string | null; active: number; active_at: number;
}
export interface ArtifactRow {
  id: string; account_id: string; header: string; header_version: number; body: string | null; body_version: number;
  data_encryption_key: string; seq: number; created_at: number; updated_at: number;
}
export interface FeedRow { id: string; account_id: string; counter: number; body: string; repeat_key: string | null; created_at: number }

export type Versioned<T> = { ok: true; version: number; value: T } | { ok: false; version: number; value: T };

export class Store {
  readonly db: Database.Database;

  constructor(path: string) {
    this.db = new Database(path);
    this.db.pragma('journal_mode = WAL');
    this.db.pragma('synchronous = NORMAL');
    this.db.exec(SCHEMA);
  }

  close(): void { this.db.close(); }

  tx<T>(fn: () => T): T { return this.db.transaction(fn)(); }

  /** A value kept across restarts (the token signing key). */
  metaBlob(key: string, make: () => Buffer): Buffer {
    const row = this.db.prepare('SELECT value FROM meta WHERE key = ?').get(key) as { value: Buffer } | undefined;
    if (row) return row.value;
    const value = make();
    this.db.prepare('INSERT INTO meta (key, value) VALUES (?, ?)').run(key, value);
    return value;
  }

  // ---- accounts
  accountByKey(publicKey: string): AccountRow | undefined {
    return this.db.prepare('SELECT * FROM accounts WHERE public_key = ?').get(publicKey) as AccountRow | undefined;
  }
  account(id: string): AccountRow | undefined {
    return this.db.prepare('SELECT * FROM accounts WHERE id = ?').get(id) as AccountRow | undefined;
  }
  createAccount(publicKey: string, now: number, profile: Partial<AccountRow> = {}): AccountRow {
    const id = newId();
    this.db.prepare(`INSERT INTO accounts (id, public_key, created_at, updated_at, first_name, last_name, github, bio)
      VALUES (?, ?, ?, ?, ?, ?, ?, ?)`).run(id, publicKey, now, now, profile.first_name ?? null, profile.last_name ?? null,
      profile.github ?? null, profile.bio ?? null);
    return this.account(id)!;
  }
  setAccountFields(id: string, fields: Partial<Pick<AccountRow, 'first_name' | 'last_name' | 'github' | 'bio' | 'avatar' | 'connected_services'>>, now: number): void {
    for (const [k, v] of Object.entries(fields)) {
      this.db.prepare(`UPDATE accounts SET ${k} = ?, updated_at = ? WHERE id = ?`).run(v, now, id);
    }
  }
  nextSeq(accountId: string): number {
    const row = this.db.prepare('UPDATE accounts SET seq = seq + 1 WHERE id = ? RETURNING seq').get(accountId) as { seq: number } | undefined;
    return row?.seq ?? 0;
  }
  /** True the first time a challenge is seen; a replayed sign-in is refused. */
  useChallenge(digest: string, now: number): boolean {
    return this.db.prepare('INSERT OR IGNORE INTO used_challenges (digest, created_at) VALUES (?, ?)').run(digest, now).changes === 1;
  }
  writeSettings(accountId: string, value: string | null, expected: number, now: number): Versioned<string | null> {
    const r = this.db.prepare(`UPDATE accounts SET settings = ?, settings_version = settings_version + 1, updated_at = ?
      WHERE id = ? AND settings_version = ?`).run(value, now, accountId, expected);
    const a = this.account(accountId)!;
    return { ok: r.changes === 1, version: a.settings_version, value: a.settings };
  }
  accountsByAge(): AccountRow[] {
    return this.db.prepare('SELECT * FROM accounts ORDER BY created_at, rowid').all() as AccountRow[];
  }
  searchUsers(prefix: string, exclude: string): AccountRow[] {
    return (this.db.prepare(`SELECT * FROM accounts WHERE github IS NOT NULL AND id != ?
      ORDER BY json_extract(github, '$.login')`).all(exclude) as AccountRow[])
      .filter((a) => (JSON.parse(a.github!).login as string).toLowerCase().startsWith(prefix.toLowerCase())).slice(0, 20);
  }

  // ---- linking
  linkRequest(publicKey: string, kind: string) {
    return this.db.prepare('SELECT * FROM link_requests WHERE public_key = ? AND kind = ?').get(publicKey, kind) as
      { public_key: string; kind: string; supports_v2: number; response: string | null; account_id: string | null; created_at: number } | undefined;
  }
  putLinkRequest(publicKey: string, kind: string, supportsV2: boolean, now: number): void {
    this.db.prepare(`INSERT INTO link_requests (public_key, kind, supports_v2, created_at) VALUES (?, ?, ?, ?)
      ON CONFLICT (public_key, kind) DO UPDATE SET supports_v2 = excluded.supports_v2`).run(publicKey, kind, supportsV2 ? 1 : 0, now);
  }
  answerLinkRequest(publicKey: string, kind: string, response: string, accountId: string): void {
    this.db.prepare('UPDATE link_requests SET response = ?, account_id = ? WHERE public_key = ? AND kind = ?').run(response, accountId, publicKey, kind);
  }
  dropLinkRequest(publicKey: string, kind: string): void {
    this.db.prepare('DELETE FROM link_requests WHERE public_key = ? AND kind = ?').run(publicKey, kind);
  }

  // ---- sessions
  sessions(accountId: string): SessionRow[] {
    return this.db.prepare('SELECT * FROM sessions WHERE account_id = ? ORDER BY updated_at DESC, id').all(accountId) as SessionRow[];
  }
  session(accountId: string, id: string): SessionRow | undefined {
    return this.db.prepare('SELECT * FROM sessions WHERE account_id = ? AND id = ?').get(accountId, id) as SessionRow | undefined;
  }
  sessionByTag(accountId: string, tag: string): SessionRow | undefined {
    return this.db.prepare('SELECT * FROM sessions WHERE account_id = ? AND tag = ?').get(accountId, tag) as SessionRow | undefined;
  }
  createSession(accountId: string, tag: string, metadata: string, agentState: string | null, dek: string | null, seq: number, now: number): SessionRow {
    const id = newId();
    this.db.prepare(`INSERT INTO sessions (id, account_id, tag, seq, created_at, updated_at, metadata, agent_state, data_encryption_key)
      VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)`).run(id, accountId, tag, seq, now, now, metadata, agentState, dek);
    return this.session(accountId, id)!;
  }
  deleteSession(accountId: string, id: string): boolean {
    return this.tx(() => {
      const r = this.db.prepare('DELETE FROM sessions WHERE account_id = ? AND id = ?').run(accountId, id);
      if (r.changes) {
        this.db.prepare('DELETE FROM messages WHERE session_id = ?').run(id);
        this.db.prepare('DELETE FROM usage WHERE session_id = ?').run(id);
      }
      return r.changes === 1;
    });
  }
  writeSessionField(accountId: string, id: string, field: 'metadata' | 'agent_state', value: string | null,
    expected: number, seq: number, now: number): Versioned<string | null> | null {
    return this.writeField('sessions', accountId, id, field, value, expected, seq, now);
  }
  setSessionActive(id: string, active: boolean, at: number): void {
    this.db.prepare('UPDATE sessions SET active = ?, active_at = ? WHERE id = ?').run(active ? 1 : 0, at, id);
  }

  // ---- messages
  messages(sessionId: string, afterSeq: number, limit: number): MessageRow[] {
    return this.db.prepare('SELECT * FROM messages WHERE session_id = ? AND seq > ? ORDER BY seq LIMIT ?')
      .all(sessionId, afterSeq, limit) as MessageRow[];
  }
  /** Appends one message, or returns the stored one when its localId was already accepted. */
  appendMessage(sessionId: string, localId: string | null, content: string, now: number): { row: MessageRow; created: boolean } {
    return this.tx(() => {
      if (localId !== null) {
        const existing = this.db.prepare('SELECT * FROM messages WHERE session_id = ? AND local_id = ?').get(sessionId, localId) as MessageRow | undefined;
        if (existing) return { row: existing, created: false };
      }
      const { message_seq: seq } = this.db.prepare('UPDATE sessions SET message_seq = message_seq + 1, updated_at = ? WHERE id = ? RETURNING message_seq')
        .get(now, sessionId) as { message_seq: number };
      const row: MessageRow = { id: newId(), session_id: sessionId, seq, local_id: localId, content, created_at: now, updated_at: now };
      this.db.prepare(`INSERT INTO messages (id, session_id, seq, local_id, content, created_at, updated_at)
        VALUES (@id, @session_id, @seq, @local_id, @content, @created_at, @updated_at)`).run(row);
      return { row, created: true };
    });
  }

  // ---- machines
  machines(accountId: string): MachineRow[] {
    return this.db.prepare('SELECT * FROM machines WHERE account_id = ? ORDER BY created_at, id').all(accountId) as MachineRow[];
  }
  machine(accountId: string, id: string): MachineRow | undefined {
    return this.db.prepare('SELECT * FROM machines WHERE account_id = ? AND id = ?').get(accountId, id) as MachineRow | undefined;
  }
  createMachine(accountId: string, id: string, metadata: string, daemonState: string | null, dek: string | null, seq: number, now: number): MachineRow {
    this.db.prepare(`INSERT INTO machines (account_id, id, seq, created_at, updated_at, metadata, daemon_state, data_encryption_key)
      VALUES (?, ?, ?, ?, ?, ?, ?, ?)`).run(accountId, id, seq, now, now, metadata, daemonState, dek);
    return this.machine(accountId, id)!;
  }
  writeMachineField(accountId: string, id: string, field: 'metadata' | 'daemon_state', value: string | null,
    expected: number, seq: number, now: number): Versioned<string | null> | null {
    return this.writeField('machines', accountId, id, field, value, expected, seq, now);
  }

  /** Compare-and-set of one versioned column; answers the stored value and version either way (null: no such row). */
  private writeField(table: 'sessions' | 'machines', accountId: string, id: string, field: string, value: string | null,
    expected: number, seq: number, now: number): Versioned<string | null> | null {
    const r = this.db.prepare(`UPDATE ${table} SET ${field} = ?, ${field}_version = ${field}_version + 1, seq = ?, updated_at = ?
      WHERE account_id = ? AND id = ? AND ${field}_version = ?`).run(value, seq, now, accountId, id, expected);
    const row = this.db.prepare(`SELECT ${field} AS value, ${field}_version AS version FROM ${table} WHERE account_id = ? AND id = ?`)
      .get(accountId, id) as { value: string | null; version: number } | undefined;
    return row ? { ok: r.changes === 1, version: row.version, value: row.value } : null;
  }
  setMachineActive(accountId: string, id: string, active: boolean, at: number): void {
    this.db.prepare('UPDATE machines SET active = ?, active_at = ? WHERE account_id = ? AND id = ?').run(active ? 1 : 0, at, accountId, id);
  }

  // ---- artifacts
  artifacts(accountId: string): ArtifactRow[] {
    return this.db.prepare('SELECT * FROM artifacts WHERE account_id = ? ORDER BY updated_at DESC').all(accountId) as ArtifactRow[];
  }
  artifact(accountId: string, id: string): ArtifactRow | undefined {
    return this.db.prepare('SELECT * FROM artifacts WHERE account_id = ? AND id = ?').get(accountId, id) as ArtifactRow | undefined;
  }
  artifactExists(id: string): boolean {
    return !!this.db.prepare('SELECT 1 FROM artifacts WHERE id = ?').get(id);
  }
  insertArtifact(row: ArtifactRow): void {
    this.db.prepare(`INSERT INTO artifacts (id, account_id, header, header_version, body, body_version, data_encryption_key, seq, created_at, updated_at)
      VALUES (@id, @account_id, @header, @header_version, @body, @body_version, @data_encryption_key, @seq, @created_at, @updated_at)`).run(row);
  }
  saveArtifact(row: ArtifactRow): void {
    this.db.prepare(`UPDATE artifacts SET header = @header, header_version = @header_version, body = @body, body_version = @body_version,
      seq = @seq, updated_at = @updated_at WHERE id = @id`).run(row);
  }
  deleteArtifact(accountId: string, id: string): boolean {
    return this.db.prepare('DELETE FROM artifacts WHERE account_id = ? AND id = ?').run(accountId, id).changes === 1;
  }

  // ---- social
  relation(from: string, to: string): string {
    const r = this.db.prepare('SELECT status FROM relationships WHERE from_id = ? AND to_id = ?').get(from, to) as { status: string } | undefined;
    return r?.status ?? 'none';
  }
  setRelation(from: string, to: string, status: string): void {
    this.db.prepare(`INSERT INTO relationships (from_id, to_id, status) VALUES (?, ?, ?)
      ON CONFLICT (from_id, to_id) DO UPDATE SET status = excluded.status`).run(from, to, status);
  }
  relations(from: string): { to_id: string; status: string }[] {
    return this.db.prepare(`SELECT to_id, status FROM relationships WHERE from_id = ? AND status IN ('friend', 'pending', 'requested')
      ORDER BY to_id`).all(from) as { to_id: string; status: string }[];
  }
  postFeed(accountId: string, body: unknown, repeatKey: string | null, now: number): FeedRow {
    return this.tx(() => {
      if (repeatKey !== null) this.db.prepare('DELETE FROM feed WHERE account_id = ? AND repeat_key = ?').run(accountId, repeatKey);
      const { c } = this.db.prepare('SELECT COALESCE(MAX(counter), 0) + 1 AS c FROM feed WHERE account_id = ?').get(accountId) as { c: number };
      const row: FeedRow = { id: newId(), account_id: accountId, counter: c, body: JSON.stringify(body), repeat_key: repeatKey, created_at: now };
      this.db.prepare('INSERT INTO feed (id, account_id, counter, body, repeat_key, created_at) VALUES (@id, @account_id, @counter, @body, @repeat_key, @created_at)').run(row);
      return row;
    });
  }
  feed(accountId: string, opts: { before?: number; after?: number; limit: number }): FeedRow[] {
    if (opts.after !== undefined) {
      return this.db.prepare('SELECT * FROM feed WHERE account_id = ? AND counter > ? ORDER BY counter ASC LIMIT ?')
        .all(accountId, opts.after, opts.limit) as FeedRow[];
    }
    return this.db.prepare('SELECT * FROM feed WHERE account_id = ? AND counter < ? ORDER BY counter DESC LIMIT ?')
      .all(accountId, opts.before ?? Number.MAX_SAFE_INTEGER, opts.limit) as FeedRow[];
  }

  // ---- usage
  addUsage(accountId: string, sessionId: string | null, key: string, model: string, timestamp: number, tokens: number, cost: number): void {
    this.db.prepare('INSERT INTO usage (account_id, session_id, report_key, model, timestamp, tokens, cost) VALUES (?, ?, ?, ?, ?, ?, ?)')
      .run(accountId, sessionId, key, model, timestamp, tokens, cost);
  }
  usage(accountId: string, sessionId: string | null, fromMs: number, toMs: number) {
    return this.db.prepare(`SELECT model, timestamp, tokens, cost FROM usage WHERE account_id = ? AND timestamp >= ? AND timestamp <= ?
      AND (? IS NULL OR session_id = ?) ORDER BY timestamp`).all(accountId, fromMs, toMs, sessionId, sessionId) as
      { model: string; timestamp: number; tokens: number; cost: number }[];
  }

  counts(): Record<string, number> {
    const out: Record<string, number> = {};
    for (const t of ['accounts', 'sessions', 'messages', 'machines', 'artifacts', 'feed', 'usage']) {
      out[t] = (this.db.prepare(`SELECT COUNT(*) AS n FROM ${t}`).get() as { n: number }).n;
    }
    return out;
  }
}
