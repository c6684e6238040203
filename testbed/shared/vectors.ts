// Builds the known-answer vectors from fixed inputs. The JSON file under vectors/ is this
// function's output; the tests check both that the file still matches and that each vector
// holds by an independent route.
import {
  accountKeys, aesSeal, boxKeyPairFromSeed, boxSeal, deriveChild, deriveKey, deriveRoot,
  secretBoxSeal, signChallenge, wrapDataKey,
} from './crypto.js';
import { concat, formatSecretForBackup, fromHex, toBase64, toBase64Url, utf8 } from './encoding.js';
import { signToken } from './token.js';

const hex = (b: Uint8Array) => Buffer.from(b).toString('hex');
const seq = (n: number, start = 0) => new Uint8Array(Array.from({ length: n }, (_, i) => (start + i) & 0xff));

export function buildVectors() {
  const secret = seq(32);
  const acct = accountKeys(secret);
  const contentSeed = deriveKey(secret, 'Zelto EnCoder', ['content']);

  const tree = (seedText: string, usage: string, path: string[]) => {
    const root = deriveRoot(utf8(seedText), usage);
    const steps = [];
    let node = root;
    for (const p of path) { node = deriveChild(node.chainCode, p); steps.push({ index: p, keyHex: hex(node.key), chainCodeHex: hex(node.chainCode) }); }
    return { seedUtf8: seedText, usage, path, rootKeyHex: hex(root.key), rootChainCodeHex: hex(root.chainCode), children: steps,
      keyHex: hex(deriveKey(utf8(seedText), usage, path)) };
  };

  const value = { role: 'agent', content: { type: 'output', data: { type: 'summary', summary: 'Grüße 🚀' } } };
  const sbKey = seq(32, 0x40), sbNonce = seq(24, 0x80);
  const aesKey = seq(32, 0x20), aesIv = seq(12, 0xa0);
  const ephemeralSeed = seq(32, 0xc0), boxNonce = seq(24, 0x10);
  const dataKey = seq(32, 0x55);
  const terminalSeed = seq(32, 0x33);
  const terminal = boxKeyPairFromSeed(terminalSeed);
  const challenge = seq(32, 0x99);
  const login = signChallenge(secret, challenge);
  const tokenKey = seq(32, 0x01);

  return {
    about: 'Known-answer vectors for key derivation, envelopes and tokens. Hex is lower case; base64 is standard with padding unless named base64url. Envelopes were made with the fixed nonce/IV/one-time key given, so sealing with the same inputs must reproduce them byte for byte.',
    encoding: {
      base64: [
        [], [72], [...utf8('Hello')], [1, 2, 3], [1, 2, 3, 4], [1, 2, 3, 4, 5], [62, 63, 62, 63], [252, 253, 254, 255],
        [0, 0, 0, 0], [255, 255, 255, 255],
      ].map((b) => ({ hex: hex(new Uint8Array(b)), base64: toBase64(new Uint8Array(b)), base64url: toBase64Url(new Uint8Array(b)) })),
    },
    keyTree: [
      tree('test seed', 'test usage', ['child1', 'child2']),
      tree('test seed', 'test usage', []),
      tree('another seed', 'Zelto EnCoder', ['content']),
    ],
    account: {
      secretHex: hex(secret),
      secretBase64url: toBase64Url(secret),
      backup: formatSecretForBackup(secret),
      loginPublicKeyHex: hex(acct.login.publicKey),
      contentSeedHex: hex(contentSeed),
      contentPublicKeyHex: hex(acct.content.publicKey),
      contentSecretKeyHex: hex(acct.content.secretKey),
      anonId: acct.anonId,
    },
    login: {
      secretHex: hex(secret), challengeHex: hex(challenge),
      signatureHex: hex(login.signature), publicKeyHex: hex(login.publicKey),
      request: { challenge: toBase64(challenge), signature: toBase64(login.signature), publicKey: toBase64(login.publicKey) },
    },
    secretBox: { keyHex: hex(sbKey), nonceHex: hex(sbNonce), value, envelopeBase64: toBase64(secretBoxSeal(value, sbKey, sbNonce)) },
    aesGcm: { keyHex: hex(aesKey), ivHex: hex(aesIv), value, envelopeBase64: toBase64(aesSeal(value, aesKey, aesIv)) },
    box: {
      recipientSeedHex: hex(terminalSeed), recipientPublicKeyHex: hex(terminal.publicKey),
      ephemeralSeedHex: hex(ephemeralSeed), nonceHex: hex(boxNonce), plaintextHex: hex(secret),
      envelopeBase64: toBase64(boxSeal(secret, terminal.publicKey, boxKeyPairFromSeed(ephemeralSeed), boxNonce)),
    },
    terminalResponseV2: {
      recipientSeedHex: hex(terminalSeed), ephemeralSeedHex: hex(ephemeralSeed), nonceHex: hex(boxNonce),
      plaintextHex: hex(concat(new Uint8Array([0]), acct.content.publicKey)),
      envelopeBase64: toBase64(boxSeal(concat(new Uint8Array([0]), acct.content.publicKey), terminal.publicKey,
        boxKeyPairFromSeed(ephemeralSeed), boxNonce)),
    },
    wrappedDataKey: {
      accountSecretHex: hex(secret), contentPublicKeyHex: hex(acct.content.publicKey), dataKeyHex: hex(dataKey),
      ephemeralSeedHex: hex(ephemeralSeed), nonceHex: hex(boxNonce),
      wrappedBase64: toBase64(wrapDataKey(dataKey, acct.content.publicKey, boxKeyPairFromSeed(ephemeralSeed), boxNonce)),
    },
    records: (() => {
      // whole records as the relay hands them out, for the account of `account.secretHex`
      const metadata = { path: '/home/dev/project', host: 'devbox', version: '0.12.0', flavor: 'claude', machineId: 'machine-1' };
      const agentState = { controlledByUser: false, requests: { toolu_1: { tool: 'Bash', arguments: { command: 'ls' }, createdAt: 1767600000000 } } };
      const raw = { role: 'user', content: { type: 'text', text: 'Hello' }, meta: { sentFrom: 'web' } };
      const dk = seq(32, 0x70);
      const wrapped = wrapDataKey(dk, acct.content.publicKey, boxKeyPairFromSeed(seq(32, 0xd0)), seq(24, 0x20));
      return {
        dataKeySession: {
          item: { id: 'session-dk', metadata: toBase64(aesSeal(metadata, dk, seq(12, 1))), metadataVersion: 3,
            agentState: toBase64(aesSeal(agentState, dk, seq(12, 2))), agentStateVersion: 5, dataEncryptionKey: toBase64(wrapped) },
          dataKeyHex: hex(dk), metadata, agentState,
          message: { id: 'm1', seq: 1, localId: null, content: { t: 'encrypted', c: toBase64(aesSeal(raw, dk, seq(12, 3))) }, createdAt: 1767600000000, updatedAt: 1767600000000 },
          messagePlain: raw,
        },
        legacySession: {
          item: { id: 'session-legacy', metadata: toBase64(secretBoxSeal(metadata, secret, seq(24, 4))), metadataVersion: 1,
            agentState: null, agentStateVersion: 0, dataEncryptionKey: null },
          metadata,
        },
        settings: { value: toBase64(secretBoxSeal({ viewInline: true, analyticsOptOut: false }, secret, seq(24, 5))), plain: { viewInline: true, analyticsOptOut: false } },
      };
    })(),
    token: (() => {
      // "~~~" and "???" make the payload's base64url carry "-" and "_".
      const sub = 'cmf~~~acct???id';
      return { keyHex: hex(tokenKey), claims: { sub, iat: 1700000000 }, token: signToken(tokenKey, { sub, iat: 1700000000 }) };
    })(),
  };
}

export const unhex = fromHex;
