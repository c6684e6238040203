// Compact bearer tokens (header.payload.signature, HMAC-SHA256) issued by the relay.
import { createHmac, timingSafeEqual } from 'node:crypto';
import { fromBase64Url, toBase64Url, utf8 } from './encoding.js';

const HEADER = toBase64Url(utf8(JSON.stringify({ alg: 'HS256', typ: 'JWT' })));

function mac(key: Uint8Array, text: string): Uint8Array {
  return new Uint8Array(createHmac('sha256', key).update(text).digest());
}

export function signToken(key: Uint8Array, claims: { sub: string } & Record<string, unknown>): string {
  const body = `${HEADER}.${toBase64Url(utf8(JSON.stringify(claims)))}`;
  return `${body}.${toBase64Url(mac(key, body))}`;
}

/** The claims of a token this key signed, or null for anything else (never throws). */
export function verifyToken(key: Uint8Array, token: string): { sub: string } & Record<string, unknown> | null {
  if (typeof token !== 'string') return null;
  const parts = token.split('.');
  if (parts.length !== 3 || parts.some((p) => p === '') || parts[0] !== HEADER) return null;
  try {
    const expected = mac(key, `${parts[0]}.${parts[1]}`);
    const given = fromBase64Url(parts[2]!);
    if (given.length !== expected.length || !timingSafeEqual(given, expected)) return null;
    const claims = JSON.parse(Buffer.from(fromBase64Url(parts[1]!)).toString('utf8'));
    return claims && typeof claims.sub === 'string' ? claims : null;
  } catch { return null; }
}

/** Reads the subject without checking the signature, as a client does. */
export function tokenSubject(token: string): string {
  const parts = token.split('.');
  if (parts.length !== 3 || parts.some((p) => p === '')) throw new Error('Invalid token format');
  const claims = JSON.parse(Buffer.from(fromBase64Url(parts[1]!)).toString('utf8'));
  if (typeof claims?.sub !== 'string') throw new Error('Invalid token: missing or invalid sub claim');
  return claims.sub;
}
