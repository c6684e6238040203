// Minimal JSON-over-HTTP plumbing for the relay (no framework: every route is explicit).
import type { IncomingMessage, ServerResponse } from 'node:http';

export const MAX_BODY_BYTES = 8 * 1024 * 1024;

export class HttpError extends Error {
  constructor(readonly status: number, readonly body: unknown) { super(`HTTP ${status}`); }
}

export const bad = (error: string): never => { throw new HttpError(400, { error }); };
export const notFound = (error = 'not-found'): never => { throw new HttpError(404, { error }); };

export interface Request {
  method: string;
  path: string;
  query: URLSearchParams;
  headers: IncomingMessage['headers'];
  body: unknown;
  params: string[];
  accountId: string;
}

export type Handler = (req: Request) => unknown | Promise<unknown>;
export interface Route { method: string; pattern: RegExp; auth: boolean; handler: Handler }

export function readBody(req: IncomingMessage): Promise<unknown> {
  return new Promise((resolve, reject) => {
    const chunks: Buffer[] = [];
    let size = 0;
    req.on('data', (c: Buffer) => {
      size += c.length;
      if (size > MAX_BODY_BYTES) { reject(new HttpError(413, { error: 'body-too-large' })); req.destroy(); return; }
      chunks.push(c);
    });
    req.on('error', reject);
    req.on('end', () => {
      if (size === 0) return resolve(undefined);
      try { resolve(JSON.parse(Buffer.concat(chunks).toString('utf8'))); } catch { reject(new HttpError(400, { error: 'invalid-json' })); }
    });
  });
}

export function send(res: ServerResponse, status: number, body: unknown): void {
  if (res.headersSent) return;
  if (typeof body === 'string') {
    res.writeHead(status, { 'content-type': 'text/plain; charset=utf-8' });
    res.end(body);
    return;
  }
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify(body ?? null));
}

// ---- input checks: outside input is checked field by field; anything else is a 400.
export const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
export const isStr = (v: unknown, max = 10_000_000): v is string => typeof v === 'string' && v.length <= max;
export const isInt = (v: unknown): v is number => typeof v === 'number' && Number.isSafeInteger(v) && v >= 0;

export function obj(v: unknown): Record<string, unknown> {
  if (!isObj(v)) bad('invalid-body');
  return v as Record<string, unknown>;
}
export function str(o: Record<string, unknown>, key: string, max = 10_000_000): string {
  const v = o[key];
  if (!isStr(v, max) || v === '') bad(`invalid-${key}`);
  return v as string;
}
export function optStr(o: Record<string, unknown>, key: string, max = 10_000_000): string | null {
  const v = o[key];
  if (v === undefined || v === null) return null;
  if (!isStr(v, max)) bad(`invalid-${key}`);
  return v as string;
}
export function int(o: Record<string, unknown>, key: string): number {
  const v = o[key];
  if (!isInt(v)) bad(`invalid-${key}`);
  return v as number;
}
