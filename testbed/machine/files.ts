// File methods answered on behalf of a session, all confined to the sandbox.
import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, lstatSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import type { Sandbox } from './sandbox.js';

type Params = Record<string, unknown>;
const fail = (e: unknown) => ({ success: false, error: e instanceof Error ? e.message : String(e) });
const sha256 = (b: Buffer) => createHash('sha256').update(b).digest('hex');
const str = (p: Params, k: string): string => {
  if (typeof p[k] !== 'string') throw new Error(`${k} must be a string`);
  return p[k] as string;
};

function entry(full: string) {
  const st = lstatSync(full);
  return { name: basename(full), type: st.isDirectory() ? 'directory' : st.isFile() ? 'file' : 'other', size: st.size, modified: Math.floor(st.mtimeMs) };
}

export function readFile(box: Sandbox, cwd: string, p: Params) {
  try {
    const full = box.resolve(str(p, 'path'), cwd);
    return { success: true, content: readFileSync(full).toString('base64') };
  } catch (e) { return fail(e); }
}

/** Writes only when the file still has the content the caller saw (expectedHash null: must not exist yet). */
export function writeFile(box: Sandbox, cwd: string, p: Params) {
  try {
    const full = box.resolve(str(p, 'path'), cwd);
    const content = Buffer.from(str(p, 'content'), 'base64');
    const current = existsSync(full) ? sha256(readFileSync(full)) : null;
    const expected = typeof p.expectedHash === 'string' && p.expectedHash !== '' ? p.expectedHash : null;
    if (current !== expected) return { success: false, error: current === null ? 'File does not exist' : 'File was modified since it was read' };
    mkdirSync(dirname(full), { recursive: true });
    writeFileSync(full, content);
    return { success: true, hash: sha256(content) };
  } catch (e) { return fail(e); }
}

export function listDirectory(box: Sandbox, cwd: string, p: Params) {
  try {
    const full = box.resolve(str(p, 'path'), cwd);
    const entries = readdirSync(full).map((n) => entry(join(full, n)))
      .sort((a, b) => (a.type === 'directory' ? 0 : 1) - (b.type === 'directory' ? 0 : 1) || a.name.localeCompare(b.name));
    return { success: true, entries };
  } catch (e) { return fail(e); }
}

export function getDirectoryTree(box: Sandbox, cwd: string, p: Params) {
  try {
    const full = box.resolve(str(p, 'path'), cwd);
    const maxDepth = typeof p.maxDepth === 'number' && p.maxDepth >= 0 ? Math.min(p.maxDepth, 20) : 3;
    const walk = (path: string, depth: number): Record<string, unknown> => {
      const e: Record<string, unknown> = { ...entry(path), path };
      if (e.type === 'directory' && depth < maxDepth) {
        e.children = readdirSync(path).filter((n) => n !== '.git').sort().map((n) => walk(join(path, n), depth + 1));
      }
      return e;
    };
    return { success: true, tree: walk(full, 0) };
  } catch (e) { return fail(e); }
}

/** Runs ripgrep with the caller's arguments (no shell); exit code 1 only means "no match". */
export function ripgrep(box: Sandbox, cwd: string, p: Params): Promise<object> {
  return new Promise((done) => {
    try {
      const args = p.args;
      if (!Array.isArray(args) || !args.every((a) => typeof a === 'string')) throw new Error('args must be a list of strings');
      const dir = box.resolve(typeof p.cwd === 'string' ? p.cwd : '.', cwd);
      execFile('rg', args as string[], { cwd: dir, maxBuffer: 16 * 1024 * 1024, timeout: 30_000 }, (err, stdout, stderr) => {
        const code = err ? (err as any).code : 0;
        if (code === 0 || code === 1) done({ success: true, stdout });
        else done({ success: false, stdout, error: stderr || (err as Error).message });
      });
    } catch (e) { done(fail(e)); }
  });
}
