// HTTP and realtime access to a relay, as the command-line tool (or a test) speaks to it.
import { io, type Socket } from 'socket.io-client';
import { signChallenge } from './crypto.js';
import { toBase64 } from './encoding.js';

export class ApiError extends Error {
  constructor(readonly status: number, readonly body: unknown, what: string) { super(`${what}: ${status}`); }
}

export class RelayApi {
  /** retries: how often a network failure or a 5xx answer is tried again (the simulator's calls are idempotent). */
  constructor(readonly url: string, public token = '', readonly retries = 0) {}

  async call<T = any>(method: string, path: string, body?: unknown, opts: { auth?: boolean } = {}): Promise<T> {
    for (let attempt = 0; ; attempt++) {
      try {
        return await this.once<T>(method, path, body, opts);
      } catch (e) {
        const transient = !(e instanceof ApiError) || e.status >= 500;
        if (!transient || attempt >= this.retries) throw e;
        await new Promise((r) => setTimeout(r, 100 * (attempt + 1)));
      }
    }
  }

  private async once<T>(method: string, path: string, body: unknown, opts: { auth?: boolean }): Promise<T> {
    const headers: Record<string, string> = { 'content-type': 'application/json' };
    if (opts.auth !== false && this.token) headers.authorization = `Bearer ${this.token}`;
    const res = await fetch(this.url + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await res.text();
    let parsed: unknown = text;
    try { parsed = JSON.parse(text); } catch { /* plain text answer */ }
    if (!res.ok) throw new ApiError(res.status, parsed, `${method} ${path}`);
    return parsed as T;
  }

  get<T = any>(path: string) { return this.call<T>('GET', path); }
  post<T = any>(path: string, body: unknown) { return this.call<T>('POST', path, body); }
  del<T = any>(path: string) { return this.call<T>('DELETE', path); }

  /** Signs a fresh challenge with the account secret and keeps the token. */
  async login(secret: Uint8Array): Promise<string> {
    const c = signChallenge(secret);
    const r = await this.call<{ token: string }>('POST', '/v1/auth',
      { challenge: toBase64(c.challenge), signature: toBase64(c.signature), publicKey: toBase64(c.publicKey) }, { auth: false });
    this.token = r.token;
    return r.token;
  }

  socket(auth: Record<string, unknown>, opts: { reconnectionDelay?: number } = {}): Socket {
    return io(this.url, {
      path: '/v1/updates', auth: { token: this.token, ...auth }, transports: ['polling', 'websocket'],
      reconnection: true, reconnectionDelay: opts.reconnectionDelay ?? 200, reconnectionDelayMax: 1000,
    });
  }
}

export function waitFor<T>(socket: Socket, event: string, pred: (v: T) => boolean = () => true, timeoutMs = 5000): Promise<T> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => { socket.off(event, on); reject(new Error(`timed out waiting for ${event}`)); }, timeoutMs);
    const on = (v: T) => { if (pred(v)) { clearTimeout(timer); socket.off(event, on); resolve(v); } };
    socket.on(event, on);
  });
}

export function connected(socket: Socket, timeoutMs = 5000): Promise<void> {
  if (socket.connected) return Promise.resolve();
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('socket did not connect')), timeoutMs);
    socket.once('connect', () => { clearTimeout(timer); resolve(); });
    socket.once('connect_error', (e) => { clearTimeout(timer); reject(e); });
  });
}

/** Polls a condition every 10 ms until it holds. */
export async function until(pred: () => boolean | Promise<boolean>, timeoutMs = 5000, what = 'condition'): Promise<void> {
  const end = Date.now() + timeoutMs;
  while (!(await pred())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}
