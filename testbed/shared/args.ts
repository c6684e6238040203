import { readFileSync } from 'node:fs';
import { fromBase64Url } from './encoding.js';
// Tiny "--name value" / "--flag" argument reader for the command-line entry points.
export function parseArgs(argv: string[]): Record<string, string | true> {
  const out: Record<string, string | true> = {};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i]!;
    if (!a.startsWith('--')) throw new Error(`unexpected argument: ${a}`);
    const eq = a.indexOf('=');
    if (eq > 0) { out[a.slice(2, eq)] = a.slice(eq + 1); continue; }
    const next = argv[i + 1];
    if (next !== undefined && !next.startsWith('--')) { out[a.slice(2)] = next; i++; } else out[a.slice(2)] = true;
  }
  return out;
}

export function intArg(args: Record<string, string | true>, name: string, dflt: number): number {
  const v = args[name];
  if (v === undefined) return dflt;
  const n = Number(v);
  if (v === true || !Number.isInteger(n) || n < 0) throw new Error(`--${name} needs a whole number`);
  return n;
}

/**
 * The account secret from --secret, --secret-file or the QUORVEL_SECRET variable (the last two keep
 * it out of process listings and npm's echo of the command line). Null when none is given.
 */
export function secretArg(args: Record<string, string | true>): Uint8Array | null {
  let text: string | undefined;
  if (typeof args.secret === 'string') text = args.secret;
  else if (typeof args['secret-file'] === 'string') text = readFileSync(args['secret-file'], 'utf8').trim();
  else if (process.env.QUORVEL_SECRET) text = process.env.QUORVEL_SECRET.trim();
  if (text === undefined) return null;
  const bytes = fromBase64Url(text);
  if (bytes.length !== 32) throw new Error('the account secret must be 32 bytes in base64url');
  return bytes;
}
