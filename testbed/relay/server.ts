// The relay: HTTP API, realtime channel and storage in one process, plus a loopback-only
// admin endpoint that switches faults on. It stores and forwards ciphertext only.
import { createHash, randomBytes } from 'node:crypto';
import { createServer, type IncomingMessage, type Server as HttpServer, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { Server as IoServer, type Socket } from 'socket.io';
import { cryptoReady, verifyChallenge } from '../shared/crypto.js';
import { fromBase64, toBase64 } from '../shared/encoding.js';
import { signToken, verifyToken } from '../shared/token.js';
import { FaultError, Faults, MAX_DURATION_MS } from './faults.js';
import {
  bad, HttpError, int, isInt, isObj, isStr, notFound, obj, optStr, readBody, send, str, type Request, type Route,
} from './http.js';
import { newId, Store, type AccountRow, type ArtifactRow, type FeedRow, type MachineRow, type MessageRow, type SessionRow } from './store.js';

export const GREETING = 'Welcome to Quorvel Server!';
const B64 = /^[A-Za-z0-9+/]*={0,2}$/;
const MAX_CIPHERTEXT = 4 * 1024 * 1024;
const SESSION_ALIVE_MS = 2 * 60_000;

export interface RelayOptions {
  port?: number;           // 0 = any free port
  host?: string;           // default 127.0.0.1
  dbPath?: string;         // default in-memory (lost on restart)
  adminPort?: number | null; // null = no admin endpoint; 0 = any free port
  rpcTimeoutMs?: number;
  now?: () => number;
  log?: (line: string) => void;
}

type ClientType = 'user-scoped' | 'session-scoped' | 'machine-scoped';
interface SocketData { accountId: string; clientType: ClientType; sessionId?: string; machineId?: string; rpcMethods: string[] }
type Ack = ((payload: unknown) => void) | undefined;

const ciphertext = (o: Record<string, unknown>, key: string): string => {
  const v = o[key];
  if (!isStr(v, MAX_CIPHERTEXT) || v === '' || !B64.test(v)) bad(`invalid-${key}`);
  return v as string;
};
const optCiphertext = (o: Record<string, unknown>, key: string): string | null =>
  o[key] === undefined || o[key] === null ? null : ciphertext(o, key);
const key32 = (o: Record<string, unknown>, key: string): string => {
  const v = str(o, key, 100);
  let bytes: Uint8Array | null = null;
  try { bytes = fromBase64(v); } catch { /* refused below */ }
  if (!bytes || bytes.length !== 32) bad(`invalid-${key}`);
  return toBase64(bytes!);
};

export class Relay {
  url = '';
  adminUrl = '';
  // What POST /v1/voice/token answers: a token, 200 without one, 400 or 500.
  private voiceTokenMode: 'token' | 'no-token' | 'refuse' | 'fail' = 'token';
  readonly faults: Faults;
  private store!: Store;
  private http!: HttpServer;
  private io!: IoServer;
  private admin: HttpServer | null = null;
  /** Posts of a message whose localId the relay already had (answered with the stored copy). */
  private repeatedLocalIds = 0;
  private tokenKey!: Uint8Array;
  private port = 0;
  private readonly host: string;
  private readonly now: () => number;
  private readonly log: (line: string) => void;
  private readonly rpc = new Map<string, Map<string, string>>(); // account → method → socket id
  private readonly held = new Map<string, { rooms: string[]; container: unknown; timer: NodeJS.Timeout }>();
  private restarting: Promise<void> | null = null;
  private readonly routes: Route[];

  private constructor(private readonly opts: RelayOptions) {
    this.host = opts.host ?? '127.0.0.1';
    this.now = opts.now ?? Date.now;
    this.log = opts.log ?? (() => {});
    this.faults = new Faults(this.now);
    this.routes = this.buildRoutes();
  }

  static async start(opts: RelayOptions = {}): Promise<Relay> {
    await cryptoReady();
    const relay = new Relay(opts);
    relay.port = opts.port ?? 0;
    await relay.open();
    if (opts.adminPort !== null) await relay.openAdmin(opts.adminPort ?? 0);
    return relay;
  }

  async stop(): Promise<void> {
    for (const h of this.held.values()) clearTimeout(h.timer);
    this.held.clear();
    this.faults.clear();
    await this.close();
    if (this.admin) await new Promise<void>((r) => this.admin!.close(() => r()));
    this.admin?.closeAllConnections();
    this.admin = null;
  }

  /** Stops serving, keeps the database file, and serves again on the same port after downMs. */
  restart(downMs = 200): Promise<void> {
    this.restarting ??= (async () => {
      await this.close();
      await new Promise((r) => setTimeout(r, downMs));
      await this.open();
    })().finally(() => { this.restarting = null; });
    return this.restarting;
  }

  private async open(): Promise<void> {
    this.store = new Store(this.opts.dbPath ?? ':memory:');
    this.tokenKey = new Uint8Array(this.store.metaBlob('token-key', () => randomBytes(32)));
    this.http = createServer((req, res) => { void this.handle(req, res); });
    this.io = new IoServer(this.http, {
      path: '/v1/updates',
      serveClient: false,
      connectionStateRecovery: { maxDisconnectionDuration: 2 * 60_000, skipMiddlewares: true },
      maxHttpBufferSize: 8 * 1024 * 1024,
    });
    this.io.use((socket, next) => {
      const data = this.authenticateSocket(socket.handshake.auth);
      if (!data) return next(new Error('Invalid authentication'));
      socket.data = data;
      next();
    });
    this.io.on('connection', (socket) => this.onSocket(socket));
    await new Promise<void>((resolve, reject) => {
      this.http.once('error', reject);
      this.http.listen(this.port, this.host, () => resolve());
    });
    this.port = (this.http.address() as AddressInfo).port;
    this.url = `http://${this.host}:${this.port}`;
  }

  private async close(): Promise<void> {
    this.rpc.clear();
    // transport-level close, as when a process dies: clients reconnect on their own
    for (const s of this.io.sockets.sockets.values()) s.conn.close();
    await new Promise<void>((r) => this.io.close(() => r()));
    this.http.closeAllConnections();
    this.store.close();
  }

  // ================================================================ HTTP

  private async handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const started = this.now();
    const url = new URL(req.url ?? '/', 'http://relay');
    let status = 500;
    try {
      const delay = this.faults.delayMs();
      if (delay) await new Promise((r) => setTimeout(r, delay));
      if (this.faults.shouldFail500()) throw new HttpError(500, { error: 'injected-fault' });
      if (req.method === 'GET' && url.pathname === '/') { status = 200; send(res, 200, GREETING); return; }
      const route = this.routes.find((r) => r.method === req.method && r.pattern.test(url.pathname));
      if (!route) throw new HttpError(404, { error: 'not-found' });
      const match = route.pattern.exec(url.pathname)!;
      const body = req.method === 'GET' || req.method === 'DELETE' ? undefined : await readBody(req);
      const accountId = route.auth ? this.authenticate(req.headers.authorization) : '';
      const out = await route.handler({
        method: req.method!, path: url.pathname, query: url.searchParams, headers: req.headers, body,
        params: match.slice(1).map((p) => decodeURIComponent(p)), accountId,
      });
      status = 200;
      send(res, 200, out ?? { success: true });
    } catch (e) {
      if (e instanceof HttpError) { status = e.status; send(res, e.status, e.body); }
      else { status = 500; send(res, 500, { error: 'internal-error' }); this.log(`error ${req.method} ${url.pathname}: ${(e as Error).message}`); }
    } finally {
      this.log(`${req.method} ${url.pathname} ${status} ${this.now() - started}ms`);
    }
  }

  private authenticate(header: string | undefined): string {
    const token = header?.startsWith('Bearer ') ? header.slice(7).trim() : '';
    const claims = token ? verifyToken(this.tokenKey, token) : null;
    if (!claims || !this.store.account(claims.sub)) throw new HttpError(401, { error: 'unauthorized' });
    return claims.sub;
  }

  private issueToken(accountId: string): string {
    return signToken(this.tokenKey, { sub: accountId, iat: Math.floor(this.now() / 1000), jti: randomBytes(8).toString('hex') });
  }

  private buildRoutes(): Route[] {
    const r = (method: string, path: string, handler: Route['handler'], auth = true): Route =>
      ({ method, pattern: new RegExp('^' + path.replace(/:[a-z]+/g, '([^/]+)') + '$'), auth, handler });
    return [
      r('POST', '/v1/auth', (q) => this.auth(q), false),
      r('POST', '/v1/auth/request', (q) => this.terminalRequest(q), false),
      r('GET', '/v1/auth/request/status', (q) => this.terminalStatus(q), false),
      r('POST', '/v1/auth/response', (q) => this.terminalResponse(q)),
      r('POST', '/v1/auth/account/request', (q) => this.accountRequest(q), false),
      r('POST', '/v1/auth/account/response', (q) => this.accountResponse(q)),
      r('GET', '/v1/sessions', (q) => ({ sessions: this.store.sessions(q.accountId).map((s) => this.sessionJson(s)) })),
      r('POST', '/v1/sessions', (q) => this.createSession(q)),
      r('DELETE', '/v1/sessions/:id', (q) => this.deleteSession(q)),
      r('GET', '/v3/sessions/:id/messages', (q) => this.listMessages(q)),
      r('POST', '/v3/sessions/:id/messages', (q) => this.postMessages(q)),
      r('GET', '/v1/machines', (q) => this.store.machines(q.accountId).map((m) => this.machineJson(m))),
      r('POST', '/v1/machines', (q) => this.createMachine(q)),
      r('GET', '/v1/account/settings', (q) => {
        const a = this.store.account(q.accountId)!;
        return { settings: a.settings, settingsVersion: a.settings_version };
      }),
      r('POST', '/v1/account/settings', (q) => this.postSettings(q)),
      r('GET', '/v1/account/profile', (q) => this.profileJson(this.store.account(q.accountId)!)),
      r('GET', '/v1/artifacts', (q) => this.store.artifacts(q.accountId).map((a) => this.artifactJson(a, false))),
      r('POST', '/v1/artifacts', (q) => this.createArtifact(q)),
      r('GET', '/v1/artifacts/:id', (q) => this.artifactJson(this.store.artifact(q.accountId, q.params[0]!) ?? notFound('Artifact not found'), true)),
      r('POST', '/v1/artifacts/:id', (q) => this.updateArtifact(q)),
      r('DELETE', '/v1/artifacts/:id', (q) => this.deleteArtifact(q)),
      r('GET', '/v1/friends', (q) => ({ friends: this.store.relations(q.accountId).map((x) => this.userJson(q.accountId, x.to_id)) })),
      r('POST', '/v1/friends/add', (q) => this.addFriend(q)),
      r('POST', '/v1/friends/remove', (q) => this.removeFriend(q)),
      r('GET', '/v1/user/search', (q) => ({
        users: (q.query.get('query') ?? '').trim() === '' ? [] :
          this.store.searchUsers(q.query.get('query')!.trim(), q.accountId).map((a) => this.userJson(q.accountId, a.id)),
      })),
      r('GET', '/v1/user/:id', (q) => {
        const a = this.store.account(q.params[0]!);
        if (!a || !a.github) notFound('User not found');
        return { user: this.userJson(q.accountId, a!.id) };
      }),
      r('GET', '/v1/feed', (q) => this.feed(q)),
      r('POST', '/v1/voice/token', (q) => {
        const b = obj(q.body);
        const agentId = optStr(b, 'agentId', 200);
        if (!agentId) bad('agentId required');
        const sessionId = optStr(b, 'sessionId', 200);
        if (sessionId && !this.store.session(q.accountId, sessionId)) notFound('Session not found');
        // Switched through the admin endpoint, so clients can be tested against each answer.
        if (this.voiceTokenMode === 'refuse') bad('Voice conversations are not offered');
        if (this.voiceTokenMode === 'fail') throw new HttpError(500, { error: 'voice service unavailable' });
        if (this.voiceTokenMode === 'no-token') return { allowed: true, agentId };
        return { allowed: true, token: `voice_${randomBytes(16).toString('hex')}`, agentId };
      }),
      r('GET', '/v1/connect/github/params', () => { throw new HttpError(400, { error: 'GitHub OAuth not configured' }); }),
      r('DELETE', '/v1/connect/:service', (q) => this.disconnectService(q)),
      r('POST', '/v1/usage/query', (q) => this.usageQuery(q)),
    ];
  }

  // ---- auth and linking

  private auth(q: Request) {
    const b = obj(q.body);
    let challenge: Uint8Array, signature: Uint8Array, publicKey: Uint8Array;
    try {
      challenge = fromBase64(str(b, 'challenge', 200));
      signature = fromBase64(str(b, 'signature', 200));
      publicKey = fromBase64(str(b, 'publicKey', 200));
    } catch (e) { if (e instanceof HttpError) throw e; bad('invalid-encoding'); throw e; }
    if (challenge.length !== 32 || signature.length !== 64 || publicKey.length !== 32) bad('invalid-lengths');
    if (!verifyChallenge({ challenge, signature, publicKey })) throw new HttpError(401, { error: 'invalid-signature' });
    const digest = createHash('sha256').update(publicKey).update(challenge).digest('hex');
    if (!this.store.useChallenge(digest, this.now())) throw new HttpError(401, { error: 'challenge-reused' });
    const pk = toBase64(publicKey);
    const account = this.store.accountByKey(pk) ?? this.store.createAccount(pk, this.now());
    return { success: true, token: this.issueToken(account.id) };
  }

  /** The terminal (command-line tool) side of terminal linking: register, then poll here. */
  private terminalRequest(q: Request) {
    const b = obj(q.body);
    const pk = key32(b, 'publicKey');
    const existing = this.store.linkRequest(pk, 'terminal');
    if (existing?.response && existing.account_id) {
      this.store.dropLinkRequest(pk, 'terminal');
      return { state: 'authorized', token: this.issueToken(existing.account_id), response: existing.response };
    }
    this.store.putLinkRequest(pk, 'terminal', b.supportsV2 === true, this.now());
    return { state: 'requested' };
  }

  private terminalStatus(q: Request) {
    const raw = q.query.get('publicKey') ?? '';
    let pk = '';
    try { const bytes = fromBase64(raw); if (bytes.length === 32) pk = toBase64(bytes); } catch { /* not_found */ }
    const row = pk ? this.store.linkRequest(pk, 'terminal') : undefined;
    if (!row) return { status: 'not_found', supportsV2: false };
    return { status: row.response ? 'authorized' : 'pending', supportsV2: row.supports_v2 === 1 };
  }

  private terminalResponse(q: Request) {
    const b = obj(q.body);
    const pk = key32(b, 'publicKey');
    const response = ciphertext(b, 'response');
    const row = this.store.linkRequest(pk, 'terminal');
    if (!row) notFound('Request not found');
    if (!row!.response) this.store.answerLinkRequest(pk, 'terminal', response, q.accountId);
    return { success: true };
  }

  /** A device waiting to be linked to an account polls here. */
  private accountRequest(q: Request) {
    const b = obj(q.body);
    const pk = key32(b, 'publicKey');
    const existing = this.store.linkRequest(pk, 'account');
    if (existing?.response && existing.account_id) {
      this.store.dropLinkRequest(pk, 'account');
      return { state: 'authorized', token: this.issueToken(existing.account_id), response: existing.response };
    }
    this.store.putLinkRequest(pk, 'account', false, this.now());
    return { state: 'requested' };
  }

  private accountResponse(q: Request) {
    const b = obj(q.body);
    const pk = key32(b, 'publicKey');
    const response = ciphertext(b, 'response');
    const row = this.store.linkRequest(pk, 'account');
    if (!row) notFound('Request not found');
    if (!row!.response) this.store.answerLinkRequest(pk, 'account', response, q.accountId);
    return { success: true };
  }

  // ---- sessions and messages

  private sessionJson(s: SessionRow) {
    // a session process that vanished without saying goodbye stops counting as active
    const active = s.active === 1 && this.now() - s.active_at < SESSION_ALIVE_MS;
    return {
      id: s.id, seq: s.seq, createdAt: s.created_at, updatedAt: s.updated_at, active, activeAt: s.active_at,
      metadata: s.metadata, metadataVersion: s.metadata_version, agentState: s.agent_state, agentStateVersion: s.agent_state_version,
      dataEncryptionKey: s.data_encryption_key,
    };
  }

  private createSession(q: Request) {
    const b = obj(q.body);
    const tag = str(b, 'tag', 200);
    const existing = this.store.sessionByTag(q.accountId, tag);
    if (existing) return { session: this.sessionJson(existing) };
    const metadata = ciphertext(b, 'metadata');
    const agentState = optCiphertext(b, 'agentState');
    const dek = optCiphertext(b, 'dataEncryptionKey');
    const now = this.now();
    const s = this.store.tx(() => this.store.createSession(q.accountId, tag, metadata, agentState, dek, this.store.nextSeq(q.accountId), now));
    this.push(q.accountId, { t: 'new-session', id: s.id, createdAt: s.created_at, updatedAt: s.updated_at }, s.seq);
    return { session: this.sessionJson(s) };
  }

  private deleteSession(q: Request) {
    const id = q.params[0]!;
    if (!this.store.deleteSession(q.accountId, id)) notFound('Session not found');
    this.push(q.accountId, { t: 'delete-session', sid: id });
    return { success: true };
  }

  private messageJson(m: MessageRow) {
    return { id: m.id, seq: m.seq, localId: m.local_id, content: { t: 'encrypted', c: m.content }, createdAt: m.created_at, updatedAt: m.updated_at };
  }

  private listMessages(q: Request) {
    const s = this.store.session(q.accountId, q.params[0]!) ?? notFound('Session not found');
    const after = Number(q.query.get('after_seq') ?? '0');
    const limit = Number(q.query.get('limit') ?? '100');
    if (!isInt(after) || !isInt(limit) || limit < 1) bad('invalid-query');
    const page = this.store.messages(s.id, after, Math.min(limit, 500) + 1);
    const hasMore = page.length > Math.min(limit, 500);
    return { messages: page.slice(0, Math.min(limit, 500)).map((m) => this.messageJson(m)), hasMore };
  }

  private postMessages(q: Request) {
    const s = this.store.session(q.accountId, q.params[0]!) ?? notFound('Session not found');
    const b = obj(q.body);
    if (!Array.isArray(b.messages) || b.messages.length > 100) bad('invalid-messages');
    const items = (b.messages as unknown[]).map((m) => {
      const o = obj(m);
      return { localId: optStr(o, 'localId', 200), content: ciphertext(o, 'content') };
    });
    const out = items.map((m) => this.appendMessage(q.accountId, s.id, m.localId, m.content));
    return { messages: out.map((m) => ({ id: m.id, seq: m.seq, localId: m.local_id, createdAt: m.created_at, updatedAt: m.updated_at })) };
  }

  private appendMessage(accountId: string, sessionId: string, localId: string | null, content: string): MessageRow {
    const { row, created } = this.store.appendMessage(sessionId, localId, content, this.now());
    if (!created) this.repeatedLocalIds++;
    if (created) this.push(accountId, { t: 'new-message', sid: sessionId, message: this.messageJson(row) }, undefined, [`session:${accountId}:${sessionId}`]);
    return row;
  }

  // ---- machines

  private machineJson(m: MachineRow) {
    return {
      id: m.id, seq: m.seq, createdAt: m.created_at, updatedAt: m.updated_at, active: m.active === 1, activeAt: m.active_at,
      metadata: m.metadata, metadataVersion: m.metadata_version, daemonState: m.daemon_state, daemonStateVersion: m.daemon_state_version,
      dataEncryptionKey: m.data_encryption_key,
    };
  }

  private createMachine(q: Request) {
    const b = obj(q.body);
    const id = str(b, 'id', 200);
    const existing = this.store.machine(q.accountId, id);
    if (existing) return { machine: this.machineJson(existing) };
    const metadata = ciphertext(b, 'metadata');
    const daemonState = optCiphertext(b, 'daemonState');
    const dek = optCiphertext(b, 'dataEncryptionKey');
    const now = this.now();
    const m = this.store.tx(() => this.store.createMachine(q.accountId, id, metadata, daemonState, dek, this.store.nextSeq(q.accountId), now));
    this.push(q.accountId, {
      t: 'update-machine', machineId: id, metadata: { version: m.metadata_version, value: m.metadata },
      ...(m.daemon_state ? { daemonState: { version: m.daemon_state_version, value: m.daemon_state } } : {}),
    }, m.seq);
    return { machine: this.machineJson(m) };
  }

  // ---- account

  private postSettings(q: Request) {
    const b = obj(q.body);
    const settings = optCiphertext(b, 'settings');
    const expected = b.expectedVersion ?? 0;
    if (!isInt(expected)) bad('invalid-expectedVersion');
    const r = this.store.writeSettings(q.accountId, settings, expected as number, this.now());
    if (!r.ok) return { success: false, error: 'version-mismatch', currentVersion: r.version, currentSettings: r.value };
    this.push(q.accountId, { t: 'update-account', id: q.accountId, settings: { value: r.value, version: r.version } });
    return { success: true, version: r.version };
  }

  private profileJson(a: AccountRow) {
    return {
      id: a.id, timestamp: a.updated_at, firstName: a.first_name, lastName: a.last_name,
      avatar: a.avatar ? JSON.parse(a.avatar) : null, github: a.github ? JSON.parse(a.github) : null,
      connectedServices: JSON.parse(a.connected_services),
    };
  }

  private disconnectService(q: Request) {
    const service = q.params[0]!;
    const a = this.store.account(q.accountId)!;
    if (service === 'github') {
      if (!a.github) notFound('GitHub account not connected');
      this.store.setAccountFields(a.id, { github: null }, this.now());
      this.push(a.id, { t: 'update-account', id: a.id, github: null });
      return { success: true };
    }
    const services = JSON.parse(a.connected_services) as string[];
    if (!services.includes(service)) notFound(`${service} account not connected`);
    this.store.setAccountFields(a.id, { connected_services: JSON.stringify(services.filter((s) => s !== service)) }, this.now());
    return { success: true };
  }

  // ---- artifacts

  private artifactJson(a: ArtifactRow, withBody: boolean) {
    return {
      id: a.id, header: a.header, headerVersion: a.header_version, ...(withBody ? { body: a.body } : {}), bodyVersion: a.body_version,
      dataEncryptionKey: a.data_encryption_key, seq: a.seq, createdAt: a.created_at, updatedAt: a.updated_at,
    };
  }

  private createArtifact(q: Request) {
    const b = obj(q.body);
    const id = str(b, 'id', 200);
    const header = ciphertext(b, 'header');
    const body = optCiphertext(b, 'body');
    const dek = ciphertext(b, 'dataEncryptionKey');
    const now = this.now();
    const row = this.store.tx(() => {
      if (this.store.artifactExists(id)) throw new HttpError(409, { error: 'Artifact ID already exists' });
      const row: ArtifactRow = { id, account_id: q.accountId, header, header_version: 1, body, body_version: 1,
        data_encryption_key: dek, seq: this.store.nextSeq(q.accountId), created_at: now, updated_at: now };
      this.store.insertArtifact(row);
      return row;
    });
    this.push(q.accountId, {
      t: 'new-artifact', artifactId: id, header, headerVersion: 1, ...(body !== null ? { body, bodyVersion: 1 } : {}),
      dataEncryptionKey: dek, seq: row.seq, createdAt: now, updatedAt: now,
    }, row.seq);
    return { id, headerVersion: 1, bodyVersion: 1, seq: row.seq, createdAt: now, updatedAt: now };
  }

  private updateArtifact(q: Request) {
    const a = this.store.artifact(q.accountId, q.params[0]!) ?? notFound('Artifact not found');
    const b = obj(q.body);
    const header = b.header === undefined ? null : ciphertext(b, 'header');
    const body = b.body === undefined ? null : ciphertext(b, 'body');
    if (header === null && body === null) bad('nothing-to-update');
    const stale = (header !== null && b.expectedHeaderVersion !== a.header_version) || (body !== null && b.expectedBodyVersion !== a.body_version);
    if (stale) {
      return { success: false, error: 'version-mismatch', currentHeaderVersion: a.header_version, currentBodyVersion: a.body_version,
        currentHeader: a.header, currentBody: a.body };
    }
    const now = this.now();
    const next: ArtifactRow = { ...a, updated_at: now, seq: this.store.nextSeq(q.accountId) };
    if (header !== null) { next.header = header; next.header_version++; }
    if (body !== null) { next.body = body; next.body_version++; }
    this.store.saveArtifact(next);
    this.push(q.accountId, {
      t: 'update-artifact', artifactId: a.id,
      ...(header !== null ? { header: { value: header, version: next.header_version } } : {}),
      ...(body !== null ? { body: { value: body, version: next.body_version } } : {}),
    }, next.seq);
    return { success: true, ...(header !== null ? { headerVersion: next.header_version } : {}), ...(body !== null ? { bodyVersion: next.body_version } : {}) };
  }

  private deleteArtifact(q: Request) {
    if (!this.store.deleteArtifact(q.accountId, q.params[0]!)) notFound('Artifact not found');
    this.push(q.accountId, { t: 'delete-artifact', artifactId: q.params[0]! });
    return { success: true };
  }

  // ---- friends and feed

  private userJson(viewer: string, id: string) {
    const a = this.store.account(id)!;
    const gh = a.github ? JSON.parse(a.github) : {};
    return {
      id: a.id, firstName: a.first_name ?? gh.name ?? gh.login ?? '', lastName: a.last_name, avatar: a.avatar ? JSON.parse(a.avatar) : null,
      username: gh.login ?? '', bio: a.bio, status: this.store.relation(viewer, id),
    };
  }

  private friendTarget(q: Request): AccountRow {
    const uid = str(obj(q.body), 'uid', 200);
    if (uid === q.accountId) bad('Cannot send a friend request to yourself');
    return this.store.account(uid) ?? notFound('User not found');
  }

  private relationshipChanged(from: string, to: string, action: 'created' | 'updated' | 'deleted') {
    const timestamp = this.now();
    for (const [viewer, other] of [[from, to], [to, from]] as const) {
      this.push(viewer, {
        t: 'relationship-updated', fromUserId: viewer, toUserId: other, status: this.store.relation(viewer, other), action,
        fromUser: this.userJson(other, viewer), toUser: this.userJson(viewer, other), timestamp,
      });
    }
  }

  private addFriend(q: Request) {
    const other = this.friendTarget(q);
    const me = this.store.account(q.accountId)!;
    if (!me.github || !other.github) return { user: null };
    const mine = this.store.relation(me.id, other.id);
    if (mine === 'friend' || mine === 'requested') return { user: this.userJson(me.id, other.id) };
    const accepting = mine === 'pending';
    this.store.tx(() => {
      this.store.setRelation(me.id, other.id, accepting ? 'friend' : 'requested');
      this.store.setRelation(other.id, me.id, accepting ? 'friend' : 'pending');
    });
    this.postFeed(other.id, { kind: accepting ? 'friend_accepted' : 'friend_request', uid: me.id }, `friend:${me.id}`);
    this.relationshipChanged(me.id, other.id, accepting ? 'updated' : 'created');
    return { user: this.userJson(me.id, other.id) };
  }

  private removeFriend(q: Request) {
    const other = this.friendTarget(q);
    const mine = this.store.relation(q.accountId, other.id);
    if (mine === 'none' || mine === 'rejected') return { user: this.userJson(q.accountId, other.id) };
    this.store.tx(() => {
      this.store.setRelation(q.accountId, other.id, 'none');
      this.store.setRelation(other.id, q.accountId, mine === 'pending' ? 'rejected' : 'none');
    });
    this.relationshipChanged(q.accountId, other.id, 'deleted');
    return { user: this.userJson(q.accountId, other.id) };
  }

  private feedItem(f: FeedRow) {
    return { id: f.id, body: JSON.parse(f.body), repeatKey: f.repeat_key, cursor: `c_${f.counter}`, createdAt: f.created_at };
  }

  postFeed(accountId: string, body: unknown, repeatKey: string | null): FeedRow {
    const row = this.store.postFeed(accountId, body, repeatKey, this.now());
    this.push(accountId, { t: 'new-feed-post', ...this.feedItem(row) });
    return row;
  }

  private feed(q: Request) {
    const cursor = (name: string): number | undefined => {
      const v = q.query.get(name);
      if (v === null) return undefined;
      const n = Number(v.slice(2));
      if (!/^..\d+$/.test(v) || !isInt(n)) bad(`invalid-${name}`);
      return n;
    };
    const limit = Number(q.query.get('limit') ?? '50');
    if (!isInt(limit) || limit < 1) bad('invalid-limit');
    const n = Math.min(limit, 200);
    const rows = this.store.feed(q.accountId, { before: cursor('before'), after: cursor('after'), limit: n + 1 });
    return { items: rows.slice(0, n).map((f) => this.feedItem(f)), hasMore: rows.length > n };
  }

  // ---- usage

  private usageQuery(q: Request) {
    const b = obj(q.body);
    const sessionId = optStr(b, 'sessionId', 200);
    if (sessionId !== null && !this.store.session(q.accountId, sessionId)) notFound('Session not found');
    const start = int(b, 'startTime'), end = int(b, 'endTime');
    const bucket = b.groupBy === 'hour' ? 3600 : b.groupBy === 'day' ? 86400 : bad('invalid-groupBy');
    const points = new Map<number, { timestamp: number; tokens: Record<string, number>; cost: Record<string, number> }>();
    for (const u of this.store.usage(q.accountId, sessionId, start * 1000, end * 1000 + 999)) {
      const ts = Math.floor(u.timestamp / 1000 / (bucket as number)) * (bucket as number);
      const p = points.get(ts) ?? { timestamp: ts, tokens: {}, cost: {} };
      p.tokens[u.model] = (p.tokens[u.model] ?? 0) + u.tokens;
      p.cost[u.model] = (p.cost[u.model] ?? 0) + u.cost;
      points.set(ts, p);
    }
    return { usage: [...points.values()] };
  }

  // ================================================================ realtime

  private authenticateSocket(auth: unknown): SocketData | null {
    if (!isObj(auth) || !isStr(auth.token, 4096)) return null;
    const claims = verifyToken(this.tokenKey, auth.token);
    if (!claims || !this.store.account(claims.sub)) return null;
    const accountId = claims.sub;
    switch (auth.clientType ?? 'user-scoped') {
      case 'user-scoped': return { accountId, clientType: 'user-scoped', rpcMethods: [] };
      case 'session-scoped':
        if (!isStr(auth.sessionId, 200) || !this.store.session(accountId, auth.sessionId)) return null;
        return { accountId, clientType: 'session-scoped', sessionId: auth.sessionId, rpcMethods: [] };
      case 'machine-scoped':
        if (!isStr(auth.machineId, 200) || !this.store.machine(accountId, auth.machineId)) return null;
        return { accountId, clientType: 'machine-scoped', machineId: auth.machineId, rpcMethods: [] };
      default: return null;
    }
  }

  private onSocket(socket: Socket): void {
    const d = socket.data as SocketData;
    if (!socket.recovered) {
      socket.join(`user:${d.accountId}`);
      if (d.clientType === 'user-scoped') socket.join(`user-scoped:${d.accountId}`);
      if (d.sessionId) socket.join(`session:${d.accountId}:${d.sessionId}`);
      if (d.machineId) socket.join(`machine:${d.accountId}:${d.machineId}`);
    }
    for (const m of d.rpcMethods) this.rpcTable(d.accountId).set(m, socket.id);
    if (d.machineId) this.machineActive(d.accountId, d.machineId, true, false);

    const on = (event: string, fn: (payload: Record<string, unknown>, ack: Ack) => void) => {
      socket.on(event, (payload: unknown, ack?: unknown) => {
        const reply = typeof ack === 'function' ? (ack as (p: unknown) => void) : undefined;
        try {
          if (!isObj(payload)) return this.ack(reply, { result: 'error', message: 'invalid payload' });
          fn(payload, reply);
        } catch (e) {
          this.log(`socket ${event} failed: ${(e as Error).message}`);
          this.ack(reply, { result: 'error', message: 'invalid payload' });
        }
      });
    };

    on('rpc-register', (p, ack) => {
      const own = d.sessionId ?? d.machineId;
      if (!isStr(p.method, 300) || !own || !p.method.startsWith(`${own}:`)) return this.ack(ack, { ok: false, error: 'not allowed' });
      this.rpcTable(d.accountId).set(p.method, socket.id);
      if (!d.rpcMethods.includes(p.method)) d.rpcMethods.push(p.method);
      this.ack(ack, { ok: true });
    });
    on('rpc-unregister', (p, ack) => {
      const table = this.rpcTable(d.accountId);
      if (isStr(p.method, 300) && table.get(p.method) === socket.id) table.delete(p.method);
      d.rpcMethods = d.rpcMethods.filter((m) => m !== p.method);
      this.ack(ack, { ok: true });
    });
    on('rpc-call', (p, ack) => this.rpcCall(d.accountId, p, ack));

    on('message', (p, ack) => {
      if (!isStr(p.sid, 200) || !isStr(p.message, MAX_CIPHERTEXT) || !B64.test(p.message) || p.message === '') {
        return this.ack(ack, { result: 'error', message: 'invalid message' });
      }
      if (!this.store.session(d.accountId, p.sid)) return this.ack(ack, { result: 'error', message: 'Session not found' });
      const localId = isStr(p.localId, 200) ? p.localId : null;
      const row = this.appendMessage(d.accountId, p.sid, localId, p.message);
      this.ack(ack, { result: 'success', id: row.id, seq: row.seq, localId: row.local_id });
    });

    on('update-metadata', (p, ack) => this.versionedWrite(d.accountId, 'session', 'metadata', p, ack));
    on('update-state', (p, ack) => this.versionedWrite(d.accountId, 'session', 'agentState', p, ack));
    on('machine-update-metadata', (p, ack) => this.versionedWrite(d.accountId, 'machine', 'metadata', p, ack));
    on('machine-update-state', (p, ack) => this.versionedWrite(d.accountId, 'machine', 'daemonState', p, ack));

    on('session-alive', (p) => {
      if (!isStr(p.sid, 200) || !this.store.session(d.accountId, p.sid)) return;
      const at = isInt(p.time) ? p.time : this.now();
      this.store.setSessionActive(p.sid, true, at);
      this.ephemeral(d.accountId, { type: 'activity', id: p.sid, active: true, activeAt: at, thinking: p.thinking === true });
    });
    on('session-end', (p) => {
      if (!isStr(p.sid, 200) || !this.store.session(d.accountId, p.sid)) return;
      const at = isInt(p.time) ? p.time : this.now();
      this.store.setSessionActive(p.sid, false, at);
      this.ephemeral(d.accountId, { type: 'activity', id: p.sid, active: false, activeAt: at, thinking: false });
    });
    on('machine-alive', (p) => {
      if (!isStr(p.machineId, 200) || !this.store.machine(d.accountId, p.machineId)) return;
      this.machineActive(d.accountId, p.machineId, true, true, isInt(p.time) ? p.time : undefined);
    });
    on('usage-report', (p) => {
      const tokens = p.tokens as Record<string, unknown>, cost = p.cost as Record<string, unknown>;
      if (!isStr(p.key, 200) || !isStr(p.sessionId, 200) || !isObj(tokens) || !isObj(cost)) return;
      if (!this.store.session(d.accountId, p.sessionId)) return;
      const nums = (o: Record<string, unknown>, keys: string[]) => keys.every((k) => typeof o[k] === 'number' && Number.isFinite(o[k]));
      if (!nums(tokens, ['total', 'input', 'output', 'cache_creation', 'cache_read']) || !nums(cost, ['total', 'input', 'output'])) return;
      const timestamp = isInt(p.timestamp) ? p.timestamp : this.now();
      const model = isStr(p.model, 200) && p.model ? p.model : 'unknown';
      this.store.addUsage(d.accountId, p.sessionId, p.key, model, timestamp, tokens.total as number, cost.total as number);
      this.ephemeral(d.accountId, { type: 'usage', id: p.sessionId, key: p.key, timestamp,
        tokens: pick(tokens, ['total', 'input', 'output', 'cache_creation', 'cache_read']), cost: pick(cost, ['total', 'input', 'output']) });
    });

    socket.on('disconnect', () => {
      const table = this.rpc.get(d.accountId);
      if (table) for (const m of d.rpcMethods) if (table.get(m) === socket.id) table.delete(m);
      if (d.machineId && !this.restarting) {
        try { this.machineActive(d.accountId, d.machineId, false, false); } catch { /* store closed during shutdown */ }
      }
    });
  }

  private rpcTable(accountId: string): Map<string, string> {
    let t = this.rpc.get(accountId);
    if (!t) this.rpc.set(accountId, (t = new Map()));
    return t;
  }

  private rpcCall(accountId: string, p: Record<string, unknown>, ack: Ack): void {
    if (!isStr(p.method, 300) || !isStr(p.params, MAX_CIPHERTEXT)) return this.ack(ack, { ok: false, error: 'invalid rpc call' });
    const target = this.io.sockets.sockets.get(this.rpcTable(accountId).get(p.method) ?? '');
    if (!target) return this.ack(ack, { ok: false, error: 'RPC method not available' });
    target.timeout(this.opts.rpcTimeoutMs ?? 30_000).emit('rpc-request', { method: p.method, params: p.params }, (err: unknown, result: unknown) => {
      if (err) return this.ack(ack, { ok: false, error: 'RPC call timed out' });
      this.ack(ack, { ok: true, result });
    });
  }

  /** Compare-and-set of one versioned value of a session or machine, answered on the socket. */
  private versionedWrite(accountId: string, target: 'session' | 'machine', key: string, p: Record<string, unknown>, ack: Ack): void {
    const idKey = target === 'session' ? 'sid' : 'machineId';
    const id = p[idKey], value = p[key];
    const nullable = key === 'agentState';
    if (!isStr(id, 200) || !isInt(p.expectedVersion) || !(isStr(value, MAX_CIPHERTEXT) && value !== '' && B64.test(value) || (nullable && value === null))) {
      return this.ack(ack, { result: 'error', message: 'Invalid parameters' });
    }
    const column = ({ metadata: 'metadata', agentState: 'agent_state', daemonState: 'daemon_state' } as const)[key as 'metadata']!;
    const r = this.store.tx(() => {
      // the account's sequence number moves only when the write lands
      const seq = this.store.account(accountId)!.seq + 1;
      const out = target === 'session'
        ? this.store.writeSessionField(accountId, id, column as 'metadata', value as string | null, p.expectedVersion as number, seq, this.now())
        : this.store.writeMachineField(accountId, id, column as 'metadata', value as string, p.expectedVersion as number, seq, this.now());
      if (out?.ok) this.store.nextSeq(accountId);
      return out && { ...out, seq };
    });
    if (!r) return this.ack(ack, { result: 'error', message: target === 'session' ? 'Session not found' : 'Machine not found' });
    if (!r.ok) return this.ack(ack, { result: 'version-mismatch', version: r.version, [key]: r.value });
    const body = target === 'session' ? { t: 'update-session', id } : { t: 'update-machine', machineId: id };
    this.push(accountId, { ...body, [key]: { version: r.version, value: r.value } }, r.seq, [`${target}:${accountId}:${id}`]);
    this.ack(ack, { result: 'success', version: r.version, [key]: r.value });
  }

  private machineActive(accountId: string, machineId: string, active: boolean, ephemeralOnly: boolean, at = this.now()): void {
    const m = this.store.machine(accountId, machineId);
    if (!m) return;
    this.store.setMachineActive(accountId, machineId, active, at);
    if (ephemeralOnly || (m.active === 1) === active) {
      this.ephemeral(accountId, { type: 'machine-activity', id: machineId, active, activeAt: at });
      return;
    }
    this.push(accountId, { t: 'update-machine', machineId, active, activeAt: at });
  }

  private ack(ack: Ack, payload: unknown): void {
    if (!ack || this.faults.shouldWithholdAck()) return;
    const delay = this.faults.delayMs();
    if (delay) setTimeout(() => ack(payload), delay); else ack(payload);
  }

  /** Pushes a persistent update to the account's user-scoped sockets (and the named extra rooms). */
  private push(accountId: string, body: Record<string, unknown>, seq = this.store.nextSeq(accountId), extraRooms: string[] = []): void {
    const container = { id: newId(), seq, body, createdAt: this.now() };
    const rooms = [`user-scoped:${accountId}`, ...extraRooms];
    const emit = (c: unknown) => {
      this.io.to(rooms).emit('update', c);
      if (this.faults.shouldDuplicate()) this.io.to(rooms).emit('update', c);
    };
    const held = this.held.get(accountId);
    if (held) {
      // reordering: the newer update goes out first, the held one right after it
      clearTimeout(held.timer);
      this.held.delete(accountId);
      emit(container);
      this.io.to(held.rooms).emit('update', held.container);
      return;
    }
    if (this.faults.shouldReorder()) {
      const timer = setTimeout(() => { this.held.delete(accountId); this.io.to(rooms).emit('update', container); }, 250);
      timer.unref();
      this.held.set(accountId, { rooms, container, timer });
      return;
    }
    emit(container);
  }

  private ephemeral(accountId: string, event: Record<string, unknown>): void {
    this.io.to(`user-scoped:${accountId}`).emit('ephemeral', event);
  }

  // ================================================================ admin (loopback only)

  private async openAdmin(port: number): Promise<void> {
    this.admin = createServer((req, res) => { void this.handleAdmin(req, res); });
    await new Promise<void>((resolve, reject) => {
      this.admin!.once('error', reject);
      this.admin!.listen(port, '127.0.0.1', () => resolve());
    });
    this.adminUrl = `http://127.0.0.1:${(this.admin.address() as AddressInfo).port}`;
  }

  private async handleAdmin(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const path = new URL(req.url ?? '/', 'http://admin').pathname;
    try {
      const body = req.method === 'POST' ? obj((await readBody(req)) ?? {}) : {};
      const key = `${req.method} ${path}`;
      if (key === 'GET /health') return send(res, 200, { ok: true, url: this.url, counts: this.restarting ? null : this.store.counts(), repeatedLocalIds: this.repeatedLocalIds });
      if (key === 'GET /faults') return send(res, 200, { faults: this.faults.describe() });
      if (key === 'DELETE /faults') { this.faults.clear(); return send(res, 200, { success: true }); }
      if (key === 'POST /faults') {
        if (body.kind === 'drop-sockets') {
          // closing the transport (not a protocol disconnect) lets clients reconnect and recover
          const sockets = await this.io.fetchSockets();
          for (const s of this.io.sockets.sockets.values()) s.conn.close();
          return send(res, 200, { success: true, dropped: sockets.length });
        }
        if (body.kind === 'restart') {
          const downMs = body.downMs === undefined ? 200 : body.downMs;
          if (!isInt(downMs) || downMs > 30_000) bad('downMs must be 0 to 30000');
          void this.restart(downMs as number);
          return send(res, 200, { success: true, downMs });
        }
        const f = this.faults.add(body);
        return send(res, 200, { success: true, id: f.id, expiresAt: f.expiresAt, maxDurationMs: MAX_DURATION_MS });
      }
      if (key === 'GET /accounts') {
        // Oldest first, so a test that signed in two apps one after the other can tell them apart.
        return send(res, 200, { accounts: this.store.accountsByAge().map((a) => ({ id: a.id, username: a.github ? JSON.parse(a.github).login : null, createdAt: a.created_at })) });
      }
      if (key === 'POST /voice-token') {
        const mode = body.mode;
        if (mode !== 'token' && mode !== 'no-token' && mode !== 'refuse' && mode !== 'fail') return bad('mode must be token, no-token, refuse or fail');
        this.voiceTokenMode = mode;
        return send(res, 200, { success: true, mode });
      }
      if (key === 'POST /users') {
        const login = str(body, 'username', 100);
        const a = this.store.createAccount(`admin:${newId()}`, this.now(), {
          first_name: optStr(body, 'firstName', 200) ?? login, last_name: optStr(body, 'lastName', 200),
          bio: optStr(body, 'bio', 1000), github: JSON.stringify(githubProfile(login)),
        });
        return send(res, 200, { id: a.id, token: this.issueToken(a.id) });
      }
      const github = /^\/accounts\/([^/]+)\/github$/.exec(path);
      if (req.method === 'POST' && github) {
        const a = this.store.account(github[1]!) ?? notFound();
        const login = str(body, 'username', 100);
        this.store.setAccountFields(a.id, { github: JSON.stringify(githubProfile(login)) }, this.now());
        this.push(a.id, { t: 'update-account', id: a.id, github: githubProfile(login) });
        return send(res, 200, { success: true });
      }
      if (req.method === 'DELETE' && github) {
        // Unlinked behind the clients' backs (no update pushed), as another device would leave a stale profile.
        const a = this.store.account(github[1]!) ?? notFound();
        this.store.setAccountFields(a.id, { github: null }, this.now());
        return send(res, 200, { success: true });
      }
      const usage = /^\/accounts\/([^/]+)\/usage$/.exec(path);
      if (req.method === 'POST' && usage) {
        // Usage as a session process would have reported it, at any time (history for the usage report).
        const a = this.store.account(usage[1]!) ?? notFound();
        const sessionId = optStr(body, 'sessionId', 200);
        if (sessionId !== null && !this.store.session(a.id, sessionId)) notFound('Session not found');
        const num = (k: string) => (typeof body[k] === 'number' && Number.isFinite(body[k]) ? body[k] as number : bad(`${k} must be a number`));
        const timestamp = int(body, 'timestamp');
        this.store.addUsage(a.id, sessionId, 'admin', str(body, 'model', 200), timestamp, num('tokens'), num('cost'));
        return send(res, 200, { success: true });
      }
      const feed = /^\/accounts\/([^/]+)\/feed$/.exec(path);
      if (req.method === 'POST' && feed) {
        const a = this.store.account(feed[1]!) ?? notFound();
        const row = this.postFeed(a.id, { kind: 'text', text: str(body, 'text', 10_000) }, optStr(body, 'repeatKey', 200));
        return send(res, 200, this.feedItem(row));
      }
      send(res, 404, { error: 'not-found' });
    } catch (e) {
      if (e instanceof HttpError) send(res, e.status, e.body);
      else if (e instanceof FaultError) send(res, 400, { error: e.message });
      else send(res, 500, { error: (e as Error).message });
    }
  }
}

function githubProfile(login: string) {
  return { id: parseInt(createHash('sha256').update(login).digest('hex').slice(0, 8), 16), login, name: login,
    avatar_url: `https://avatars.invalid/${encodeURIComponent(login)}`, bio: null };
}

function pick(o: Record<string, unknown>, keys: string[]): Record<string, unknown> {
  return Object.fromEntries(keys.map((k) => [k, o[k]]));
}
