// The app's side, reduced to what the tests need: sign in, open records, call remote methods.
import type { Socket } from 'socket.io-client';
import { ApiError, connected, RelayApi } from '../shared/api.js';
import { accountKeys, makeEncryptor, unwrapDataKey, type AccountKeys, type Encryptor } from '../shared/crypto.js';
import { fromBase64 } from '../shared/encoding.js';

export class TestClient {
  readonly api: RelayApi;
  readonly keys: AccountKeys;
  socket!: Socket;
  readonly updates: any[] = [];
  readonly ephemeral: any[] = [];
  private encs = new Map<string, Encryptor>();

  constructor(url: string, secret: Uint8Array) {
    this.api = new RelayApi(url);
    this.keys = accountKeys(secret);
  }

  async start(): Promise<this> {
    await this.api.login(this.keys.secret);
    this.socket = this.api.socket({ clientType: 'user-scoped' });
    this.socket.on('update', (u) => this.updates.push(u));
    this.socket.on('ephemeral', (e) => this.ephemeral.push(e));
    await connected(this.socket);
    return this;
  }

  open(id: string, wrapped: string | null): Encryptor {
    let e = this.encs.get(id);
    if (!e) {
      const key = wrapped === null ? null : unwrapDataKey(fromBase64(wrapped), this.keys.content.secretKey);
      if (wrapped !== null && !key) throw new Error(`cannot open the key of ${id}`);
      e = key ? makeEncryptor('dataKey', key) : makeEncryptor('legacy', this.keys.secret);
      this.encs.set(id, e);
    }
    return e;
  }

  async sessions() {
    const { sessions } = await this.api.get('/v1/sessions');
    return (sessions as any[]).map((s) => {
      const e = this.open(s.id, s.dataEncryptionKey);
      return { ...s, enc: e, meta: e.decrypt(s.metadata) as any, state: e.decrypt(s.agentState) as any };
    });
  }

  async machines() {
    const list = await this.api.get('/v1/machines');
    return (list as any[]).map((m) => {
      const e = this.open(m.id, m.dataEncryptionKey);
      return { ...m, enc: e, meta: e.decrypt(m.metadata) as any, daemon: e.decrypt(m.daemonState) as any };
    });
  }

  async messages(sessionId: string): Promise<any[]> {
    const e = this.encs.get(sessionId)!;
    const out: any[] = [];
    let after = 0;
    for (;;) {
      const page = await this.api.get(`/v3/sessions/${sessionId}/messages?after_seq=${after}&limit=100`);
      for (const m of page.messages) out.push(e.decrypt(m.content.c));
      if (!page.hasMore) return out;
      after = page.messages.at(-1).seq;
    }
  }

  async rpc(id: string, method: string, params: unknown): Promise<any> {
    const e = this.encs.get(id)!;
    const ack = await this.socket.timeout(10_000).emitWithAck('rpc-call', { method: `${id}:${method}`, params: e.encrypt(params) });
    if (!ack.ok) throw new Error('RPC call failed');
    return e.decrypt(ack.result);
  }
}

/** The HTTP status a relay call ended with (200 for success). */
export async function statusOf(p: Promise<unknown>): Promise<number> {
  try { await p; return 200; } catch (e) { return (e as ApiError).status; }
}
