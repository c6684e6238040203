// Key tree, envelopes and login signatures, written from the wire formats alone.
// libsodium for XSalsa20-Poly1305, X25519 and Ed25519; node:crypto for HMAC and AES-GCM.
import { createCipheriv, createDecipheriv, createHmac, randomBytes } from 'node:crypto';
import sodium from 'libsodium-wrappers';
import { concat, fromBase64, toBase64, toHex, utf8 } from './encoding.js';

let readyPromise: Promise<void> | null = null;
/** libsodium initialises asynchronously once; every entry point awaits this before the sync helpers. */
export function cryptoReady(): Promise<void> {
  readyPromise ??= sodium.ready;
  return readyPromise;
}

export const random = (n: number): Uint8Array => new Uint8Array(randomBytes(n));

export function hmacSha512(key: Uint8Array, data: Uint8Array): Uint8Array {
  return new Uint8Array(createHmac('sha512', key).update(data).digest());
}

export interface KeyNode { key: Uint8Array; chainCode: Uint8Array }

export function deriveRoot(seed: Uint8Array, usage: string): KeyNode {
  const i = hmacSha512(utf8(`${usage} Master Seed`), seed);
  return { key: i.slice(0, 32), chainCode: i.slice(32) };
}

export function deriveChild(chainCode: Uint8Array, index: string): KeyNode {
  const i = hmacSha512(chainCode, concat(new Uint8Array([0]), utf8(index)));
  return { key: i.slice(0, 32), chainCode: i.slice(32) };
}

export function deriveKey(seed: Uint8Array, usage: string, path: string[]): Uint8Array {
  let node = deriveRoot(seed, usage);
  for (const p of path) node = deriveChild(node.chainCode, p);
  return node.key;
}

export interface KeyPair { publicKey: Uint8Array; secretKey: Uint8Array }

export function boxKeyPairFromSeed(seed: Uint8Array): KeyPair {
  const kp = sodium.crypto_box_seed_keypair(seed);
  return { publicKey: kp.publicKey, secretKey: kp.privateKey };
}

export function signKeyPairFromSeed(seed: Uint8Array): KeyPair {
  const kp = sodium.crypto_sign_seed_keypair(seed);
  return { publicKey: kp.publicKey, secretKey: kp.privateKey };
}

/** Everything a device derives from the account secret. */
export interface AccountKeys {
  secret: Uint8Array;
  login: KeyPair;
  content: KeyPair;
  anonId: string;
}

export function accountKeys(secret: Uint8Array): AccountKeys {
  if (secret.length !== 32) throw new Error(`Invalid secret key length: ${secret.length}, expected 32`);
  const contentSeed = deriveKey(secret, 'Zelto EnCoder', ['content']);
  const analytics = deriveKey(secret, 'Zelto Coder', ['analytics', 'id']);
  return {
    secret: secret.slice(),
    login: signKeyPairFromSeed(secret),
    content: boxKeyPairFromSeed(contentSeed),
    anonId: toHex(analytics).slice(0, 16).toLowerCase(),
  };
}

const jsonBytes = (value: unknown): Uint8Array => utf8(JSON.stringify(value));

function parseJson(bytes: Uint8Array): unknown {
  try { return JSON.parse(Buffer.from(bytes).toString('utf8')); } catch { return null; }
}

// ---- secret box ("legacy"): nonce 24 ‖ tag 16 ‖ ciphertext
export function secretBoxSeal(value: unknown, key: Uint8Array, nonce = random(24)): Uint8Array {
  return concat(nonce, sodium.crypto_secretbox_easy(jsonBytes(value), nonce, key));
}

export function secretBoxOpen(envelope: Uint8Array, key: Uint8Array): unknown {
  if (envelope.length < 40) return null;
  try {
    return parseJson(sodium.crypto_secretbox_open_easy(envelope.slice(24), envelope.slice(0, 24), key));
  } catch { return null; }
}

// ---- AES-256-GCM ("dataKey"): 0x00 ‖ IV 12 ‖ ciphertext ‖ tag 16
export function aesSeal(value: unknown, key: Uint8Array, iv = random(12)): Uint8Array {
  const c = createCipheriv('aes-256-gcm', key, iv);
  const body = Buffer.concat([c.update(jsonBytes(value)), c.final(), c.getAuthTag()]);
  return concat(new Uint8Array([0]), iv, new Uint8Array(body));
}

export function aesOpen(envelope: Uint8Array, key: Uint8Array): unknown {
  if (envelope.length < 29 || envelope[0] !== 0) return null;
  try {
    const d = createDecipheriv('aes-256-gcm', key, envelope.slice(1, 13));
    d.setAuthTag(envelope.slice(envelope.length - 16));
    return parseJson(new Uint8Array(Buffer.concat([d.update(envelope.slice(13, envelope.length - 16)), d.final()])));
  } catch { return null; }
}

// ---- box from a one-time key: sender pk 32 ‖ nonce 24 ‖ tag 16 ‖ ciphertext
export function boxSeal(plain: Uint8Array, recipientPublicKey: Uint8Array,
  ephemeral: KeyPair = boxKeyPairFromSeed(random(32)), nonce = random(24)): Uint8Array {
  const c = sodium.crypto_box_easy(plain, nonce, recipientPublicKey, ephemeral.secretKey);
  return concat(ephemeral.publicKey, nonce, c);
}

export function boxOpen(envelope: Uint8Array, recipientSecretKey: Uint8Array): Uint8Array | null {
  if (envelope.length < 72) return null;
  try {
    return sodium.crypto_box_open_easy(envelope.slice(56), envelope.slice(32, 56), envelope.slice(0, 32), recipientSecretKey);
  } catch { return null; }
}

/** 0x00 ‖ box of the 32-byte data key to the account's content public key: 105 bytes. */
export function wrapDataKey(dataKey: Uint8Array, contentPublicKey: Uint8Array,
  ephemeral?: KeyPair, nonce?: Uint8Array): Uint8Array {
  return concat(new Uint8Array([0]), boxSeal(dataKey, contentPublicKey, ephemeral, nonce));
}

export function unwrapDataKey(wrapped: Uint8Array, contentSecretKey: Uint8Array): Uint8Array | null {
  if (wrapped.length < 1 || wrapped[0] !== 0) return null;
  const key = boxOpen(wrapped.slice(1), contentSecretKey);
  return key && key.length === 32 ? key : null;
}

export type Variant = 'legacy' | 'dataKey';

/** Encrypts and decrypts the base64 envelopes of one record (session, machine or artifact). */
export interface Encryptor {
  readonly variant: Variant;
  readonly key: Uint8Array;
  encrypt(value: unknown): string;
  decrypt(text: string | null | undefined): unknown;
}

export function makeEncryptor(variant: Variant, key: Uint8Array): Encryptor {
  const seal = variant === 'legacy' ? secretBoxSeal : aesSeal;
  const open = variant === 'legacy' ? secretBoxOpen : aesOpen;
  return {
    variant, key,
    encrypt: (value) => toBase64(seal(value, key)),
    decrypt: (text) => {
      if (typeof text !== 'string' || text === '') return null;
      try { return open(fromBase64(text), key); } catch { return null; }
    },
  };
}

// ---- login challenge
export interface SignedChallenge { challenge: Uint8Array; signature: Uint8Array; publicKey: Uint8Array }

export function signChallenge(secret: Uint8Array, challenge = random(32)): SignedChallenge {
  const kp = signKeyPairFromSeed(secret);
  return { challenge, signature: sodium.crypto_sign_detached(challenge, kp.secretKey), publicKey: kp.publicKey };
}

export function verifyChallenge(c: SignedChallenge): boolean {
  if (c.publicKey.length !== 32 || c.signature.length !== 64) return false;
  try { return sodium.crypto_sign_verify_detached(c.signature, c.challenge, c.publicKey); } catch { return false; }
}
