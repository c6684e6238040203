import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { before, describe, test } from 'node:test';
import sodium from 'libsodium-wrappers';
import {
  accountKeys, aesOpen, aesSeal, boxKeyPairFromSeed, boxOpen, boxSeal, cryptoReady, deriveKey, hmacSha512,
  makeEncryptor, secretBoxOpen, secretBoxSeal, signChallenge, unwrapDataKey, verifyChallenge, wrapDataKey,
} from '../shared/crypto.js';
import {
  formatSecretForBackup, fromBase64, fromBase64Url, fromHex, parseBackupSecret, toBase64, toBase64Url, toHex, utf8,
} from '../shared/encoding.js';
import { signToken, tokenSubject, verifyToken } from '../shared/token.js';
import { buildVectors } from '../shared/vectors.js';

const V = JSON.parse(readFileSync(new URL('../vectors/crypto.json', import.meta.url), 'utf8'));
const h = (s: string) => new Uint8Array(Buffer.from(s, 'hex'));

before(cryptoReady);

describe('vector file', () => {
  test('matches what the implementation produces from the fixed inputs', () => {
    assert.deepEqual(JSON.parse(JSON.stringify(buildVectors())), V);
  });
});

describe('encodings', () => {
  test('base64 table', () => {
    const cases: [number[], string, string][] = [
      [[], '', ''], [[72], 'SA==', 'SA'], [[...utf8('Hello')], 'SGVsbG8=', 'SGVsbG8'], [[1, 2, 3], 'AQID', 'AQID'],
      [[1, 2, 3, 4], 'AQIDBA==', 'AQIDBA'], [[1, 2, 3, 4, 5], 'AQIDBAU=', 'AQIDBAU'], [[62, 63, 62, 63], 'Pj8+Pw==', 'Pj8-Pw'],
      [[252, 253, 254, 255], '/P3+/w==', '_P3-_w'], [[0, 0, 0, 0], 'AAAAAA==', 'AAAAAA'], [[255, 255, 255, 255], '/////w==', '_____w'],
    ];
    for (const [bytes, std, url] of cases) {
      const b = new Uint8Array(bytes);
      assert.equal(toBase64(b), std);
      assert.equal(toBase64Url(b), url);
      assert.deepEqual(fromBase64(std), b);
      assert.deepEqual(fromBase64Url(url), b);
    }
    const all = new Uint8Array(256).map((_, i) => i);
    assert.deepEqual(fromBase64Url(toBase64Url(all)), all);
    assert.deepEqual(fromBase64(toBase64(all)), all);
    assert.throws(() => fromBase64Url('A'));
    assert.throws(() => fromBase64('A=AA'));
    assert.equal(fromBase64Url('a'.repeat(43)).length, 32);
    assert.equal(toHex(new Uint8Array([10, 255])), '0AFF');
    assert.deepEqual(fromHex('0aff'), new Uint8Array([10, 255]));
    assert.throws(() => fromHex('0af'), /divisible by two/);
    assert.throws(() => fromHex('GG'), /incorrect characters/);
  });

  test('backup form of the secret round-trips and tolerates look-alikes', () => {
    const secret = h(V.account.secretHex);
    const text = formatSecretForBackup(secret);
    assert.equal(text, V.account.backup);
    assert.equal(text.length, 62);
    assert.equal(text.split('-').length, 11);
    assert.match(text.at(-1)!, /[AQ]/);
    assert.deepEqual(parseBackupSecret(text.toLowerCase().replace(/-/g, ' ')), secret);
    const lookalike = text.replace(/O/g, '0').replace(/I/g, '1');
    assert.deepEqual(parseBackupSecret(lookalike), secret);
    assert.throws(() => parseBackupSecret('A'.repeat(48)), /expected 32 bytes, got 30/);
  });
});

describe('key derivation', () => {
  test('HMAC-SHA512 equals RFC 2104 over SHA-512 with a 128-byte block, for short and long keys', () => {
    const manual = (key: Uint8Array, data: Uint8Array) => {
      let k = key.length > 128 ? createHash('sha512').update(key).digest() : Buffer.from(key);
      k = Buffer.concat([k, Buffer.alloc(128 - k.length)]);
      const inner = createHash('sha512').update(Buffer.concat([k.map((b) => b ^ 0x36), data])).digest();
      return new Uint8Array(createHash('sha512').update(Buffer.concat([k.map((b) => b ^ 0x5c), inner])).digest());
    };
    for (const len of [0, 32, 128, 129, 300]) {
      const key = new Uint8Array(len).fill(7);
      assert.deepEqual(hmacSha512(key, utf8('data')), manual(key, utf8('data')), `key length ${len}`);
    }
  });

  test('key tree vectors, including the published prefixes', () => {
    const t = V.keyTree[0];
    assert.equal(t.rootKeyHex.slice(0, 8).toUpperCase(), 'E6E55652');
    assert.equal(t.keyHex.slice(0, 8).toUpperCase(), '1011C097');
    for (const v of V.keyTree) assert.equal(Buffer.from(deriveKey(utf8(v.seedUtf8), v.usage, v.path)).toString('hex'), v.keyHex);
    const base = deriveKey(utf8('test seed'), 'test usage', ['child1']);
    assert.notDeepEqual(deriveKey(utf8('test seed'), 'test usage', ['child1', 'x']), base);
    assert.notDeepEqual(deriveKey(utf8('test seed'), 'other usage', ['child1']), base);
  });

  test('account keys: seeded box pair is SHA-512(seed)[0..32] and its base-point multiple', () => {
    const acct = accountKeys(h(V.account.secretHex));
    const seed = h(V.account.contentSeedHex);
    const sk = createHash('sha512').update(seed).digest().subarray(0, 32);
    assert.equal(Buffer.from(acct.content.secretKey).toString('hex'), sk.toString('hex'));
    assert.equal(Buffer.from(sodium.crypto_scalarmult_base(sk)).toString('hex'), V.account.contentPublicKeyHex);
    assert.equal(Buffer.from(acct.login.publicKey).toString('hex'), V.account.loginPublicKeyHex);
    assert.equal(acct.anonId, V.account.anonId);
    assert.match(acct.anonId, /^[0-9a-f]{16}$/);
    assert.throws(() => accountKeys(new Uint8Array(31)), /Invalid secret key length/);
  });
});

describe('envelopes', () => {
  test('known envelopes open to their values and reseal byte for byte', () => {
    const sb = V.secretBox, ag = V.aesGcm;
    assert.deepEqual(secretBoxOpen(fromBase64(sb.envelopeBase64), h(sb.keyHex)), sb.value);
    assert.equal(toBase64(secretBoxSeal(sb.value, h(sb.keyHex), h(sb.nonceHex))), sb.envelopeBase64);
    assert.deepEqual(aesOpen(fromBase64(ag.envelopeBase64), h(ag.keyHex)), ag.value);
    assert.equal(toBase64(aesSeal(ag.value, h(ag.keyHex), h(ag.ivHex))), ag.envelopeBase64);
    const n = utf8(JSON.stringify(sb.value)).length;
    assert.equal(fromBase64(sb.envelopeBase64).length, 40 + n);
    assert.equal(fromBase64(ag.envelopeBase64).length, 29 + n);
  });

  test('box, terminal answer and wrapped data key open with the recipient key', () => {
    const recipient = boxKeyPairFromSeed(h(V.box.recipientSeedHex));
    assert.deepEqual(boxOpen(fromBase64(V.box.envelopeBase64), recipient.secretKey), h(V.box.plaintextHex));
    assert.equal(fromBase64(V.box.envelopeBase64).length, 72 + 32);
    const v2 = boxOpen(fromBase64(V.terminalResponseV2.envelopeBase64), recipient.secretKey)!;
    assert.equal(v2.length, 33);
    assert.equal(v2[0], 0);
    assert.equal(Buffer.from(v2.slice(1)).toString('hex'), V.account.contentPublicKeyHex);
    const acct = accountKeys(h(V.wrappedDataKey.accountSecretHex));
    assert.equal(V.wrappedDataKey.wrappedBase64.length, 140);
    assert.deepEqual(unwrapDataKey(fromBase64(V.wrappedDataKey.wrappedBase64), acct.content.secretKey), h(V.wrappedDataKey.dataKeyHex));
  });

  test('every encryptor: fresh envelopes each time, wrong key or damage gives null, sizes from a few bytes to 10 KB', () => {
    const key = new Uint8Array(32).fill(3), other = new Uint8Array(32).fill(4);
    const values = [1, 'x', { a: [1, 2, 3] }, 'y'.repeat(512), { big: 'z'.repeat(10_000), u: '日本語 😀' }];
    for (const variant of ['legacy', 'dataKey'] as const) {
      const e = makeEncryptor(variant, key), wrong = makeEncryptor(variant, other);
      for (const v of values) {
        const a = e.encrypt(v), b = e.encrypt(v);
        assert.notEqual(a, b);
        assert.deepEqual(e.decrypt(a), v);
        assert.equal(wrong.decrypt(a), null);
      }
      assert.equal(e.decrypt('not base64!'), null);
      assert.equal(e.decrypt(toBase64(new Uint8Array(10))), null);
    }
    const env = aesSeal({ a: 1 }, key); env[0] = 1;
    assert.equal(aesOpen(env, key), null);
    const wrapped = wrapDataKey(key, boxKeyPairFromSeed(other).publicKey);
    assert.equal(wrapped.length, 105);
    wrapped[0] = 1;
    assert.equal(unwrapDataKey(wrapped, boxKeyPairFromSeed(other).secretKey), null);
    assert.equal(boxOpen(new Uint8Array(50), other), null);
    const kp = boxKeyPairFromSeed(key);
    assert.deepEqual(boxOpen(boxSeal(utf8('hi'), kp.publicKey), kp.secretKey), utf8('hi'));
  });
});

describe('records as the relay serves them', () => {
  test('a dataKey session, a legacy session, a message and the settings blob open with the account secret', () => {
    const acct = accountKeys(h(V.account.secretHex));
    const R = V.records;
    const dk = unwrapDataKey(fromBase64(R.dataKeySession.item.dataEncryptionKey), acct.content.secretKey)!;
    assert.equal(Buffer.from(dk).toString('hex'), R.dataKeySession.dataKeyHex);
    const e = makeEncryptor('dataKey', dk);
    assert.deepEqual(e.decrypt(R.dataKeySession.item.metadata), R.dataKeySession.metadata);
    assert.deepEqual(e.decrypt(R.dataKeySession.item.agentState), R.dataKeySession.agentState);
    assert.deepEqual(e.decrypt(R.dataKeySession.message.content.c), R.dataKeySession.messagePlain);
    const legacy = makeEncryptor('legacy', acct.secret);
    assert.deepEqual(legacy.decrypt(R.legacySession.item.metadata), R.legacySession.metadata);
    assert.deepEqual(legacy.decrypt(R.settings.value), R.settings.plain);
    assert.equal(e.decrypt(R.legacySession.item.metadata), null, 'variants do not mix');
  });
});

describe('login and tokens', () => {
  test('challenge signature vector verifies; a changed challenge does not', () => {
    const L = V.login;
    const signed = signChallenge(h(L.secretHex), h(L.challengeHex));
    assert.equal(Buffer.from(signed.signature).toString('hex'), L.signatureHex);
    assert.ok(verifyChallenge({ challenge: h(L.challengeHex), signature: h(L.signatureHex), publicKey: h(L.publicKeyHex) }));
    const bad = h(L.challengeHex); bad[0] ^= 1;
    assert.ok(!verifyChallenge({ challenge: bad, signature: h(L.signatureHex), publicKey: h(L.publicKeyHex) }));
    assert.ok(!verifyChallenge({ challenge: bad, signature: new Uint8Array(10), publicKey: h(L.publicKeyHex) }));
  });

  test('token vector: subject readable, signature checked, tampering refused', () => {
    const T = V.token;
    const payload = T.token.split('.')[1];
    assert.match(payload, /[-_]/);
    assert.equal(tokenSubject(T.token), T.claims.sub);
    assert.deepEqual(verifyToken(h(T.keyHex), T.token), T.claims);
    assert.equal(verifyToken(new Uint8Array(32), T.token), null);
    const forged = signToken(new Uint8Array(32), { sub: 'someone-else' });
    assert.equal(verifyToken(h(T.keyHex), `${T.token.split('.')[0]}.${forged.split('.')[1]}.${T.token.split('.')[2]}`), null);
    for (const bad of ['', 'a.b', 'a..c', 'x.y.z']) assert.equal(verifyToken(h(T.keyHex), bad), null);
  });
});
