// Byte/text conversions shared by the relay and the simulator.

export function toBase64(bytes: Uint8Array): string {
  return Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength).toString('base64');
}

export function toBase64Url(bytes: Uint8Array): string {
  return toBase64(bytes).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

const STD = /^[A-Za-z0-9+/]*$/;

/** Strict-enough standard base64 decoding: whitespace ignored, padding optional, anything else fails. */
export function fromBase64(text: string): Uint8Array {
  let t = text.replace(/[\t\n\f\r ]/g, '');
  if (t.length % 4 === 0) t = t.replace(/==?$/, '');
  if (t.length % 4 === 1 || !STD.test(t)) throw new Error('base64: malformed input');
  return new Uint8Array(Buffer.from(t, 'base64'));
}

export function fromBase64Url(text: string): Uint8Array {
  let t = text.replace(/-/g, '+').replace(/_/g, '/');
  while (t.length % 4 !== 0) t += '=';
  return fromBase64(t);
}

export function toHex(bytes: Uint8Array): string {
  return Buffer.from(bytes).toString('hex').toUpperCase();
}

export function fromHex(text: string): Uint8Array {
  if (text.length % 2 !== 0) throw new Error('hex: input string must be divisible by two');
  if (!/^[0-9a-fA-F]*$/.test(text)) throw new Error('hex: incorrect characters for decoding');
  return new Uint8Array(Buffer.from(text, 'hex'));
}

export function utf8(text: string): Uint8Array {
  return new Uint8Array(Buffer.from(text, 'utf8'));
}

export function concat(...parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let o = 0;
  for (const p of parts) { out.set(p, o); o += p.length; }
  return out;
}

const B32 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';

/** Backup form of a 32-byte secret: base32 without padding, groups of five joined by "-". */
export function formatSecretForBackup(secret: Uint8Array): string {
  let bits = 0, value = 0, out = '';
  for (const byte of secret) {
    value = (value << 8) | byte; bits += 8;
    while (bits >= 5) { out += B32[(value >>> (bits - 5)) & 31]; bits -= 5; }
  }
  if (bits > 0) out += B32[(value << (5 - bits)) & 31];
  return out.match(/.{1,5}/g)!.join('-');
}

export function parseBackupSecret(text: string): Uint8Array {
  const clean = text.toUpperCase().replace(/0/g, 'O').replace(/1/g, 'I').replace(/8/g, 'B').replace(/9/g, 'G')
    .replace(/[^A-Z2-7]/g, '');
  if (!clean) throw new Error('No valid characters found');
  const bytes: number[] = [];
  let bits = 0, value = 0;
  for (const c of clean) {
    value = ((value << 5) | B32.indexOf(c)) & 0xffff; bits += 5;
    if (bits >= 8) { bytes.push((value >>> (bits - 8)) & 0xff); bits -= 8; }
  }
  if (bytes.length !== 32) throw new Error(`Invalid key length: expected 32 bytes, got ${bytes.length}`);
  return new Uint8Array(bytes);
}
