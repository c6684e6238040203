// The simulator's own folder: it plays the user's home directory, holds real git repositories,
// and bounds every file and shell operation that remote calls ask for.
import { execFile, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, realpathSync, writeFileSync } from 'node:fs';
import { dirname, isAbsolute, join, relative, resolve } from 'node:path';

const GIT_ENV = {
  GIT_AUTHOR_NAME: 'Simulated Developer', GIT_AUTHOR_EMAIL: 'dev@sim.invalid',
  GIT_COMMITTER_NAME: 'Simulated Developer', GIT_COMMITTER_EMAIL: 'dev@sim.invalid',
  GIT_AUTHOR_DATE: '2026-01-01T09:00:00Z', GIT_COMMITTER_DATE: '2026-01-01T09:00:00Z',
  GIT_CONFIG_NOSYSTEM: '1', GIT_CONFIG_GLOBAL: '/dev/null',
};

/** The simulator's environment without the account secret it may have been started with. */
function shellEnv(): NodeJS.ProcessEnv {
  const { QUORVEL_SECRET: _secret, ...rest } = process.env;
  return rest;
}

export type WorktreeStep = { write: { path: string; content?: string; base64?: string } } | { git: string[] };

export interface ShellResult { success: boolean; stdout: string; stderr: string; exitCode: number; error?: string }

export class Sandbox {
  readonly root: string;

  readonly bin: string;

  constructor(root: string) {
    mkdirSync(root, { recursive: true });
    this.root = realpathSync(root);
    // stand-ins for the agent commands, so that "command -v claude" finds one on this machine
    this.bin = join(this.root, '.quorvel', 'bin');
    mkdirSync(this.bin, { recursive: true });
    for (const agent of ['claude', 'codex', 'gemini']) {
      writeFileSync(join(this.bin, agent), `#!/bin/sh\necho "${agent} (simulated) 1.0.0"\n`, { mode: 0o755 });
    }
  }

  /** Resolves a path given by a remote caller; anything outside the sandbox is refused. */
  resolve(path: string, base = this.root): string {
    const full = resolve(base, path);
    // an existing path is judged by where it really leads, so a symlink cannot point out
    if (!this.inside(full) || (existsSync(full) && !this.inside(realpathSync(full)))) throw new Error(`Path is outside the sandbox: ${path}`);
    return full;
  }

  private inside(full: string): boolean {
    const rel = relative(this.root, full);
    return !(rel.startsWith('..') || isAbsolute(rel));
  }

  write(path: string, content: string): void {
    const full = this.resolve(path);
    mkdirSync(dirname(full), { recursive: true });
    writeFileSync(full, content);
  }

  git(cwd: string, ...args: string[]): string {
    return execFileSync('git', args, { cwd, env: { ...process.env, ...GIT_ENV }, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  }

  /** A repository with the given files committed once, on branch main. */
  initRepo(dir: string, files: Record<string, string>): string {
    const full = this.resolve(dir);
    mkdirSync(full, { recursive: true });
    this.git(full, 'init', '-q', '-b', 'main');
    for (const [p, c] of Object.entries(files)) this.write(join(full, p), c);
    this.git(full, 'add', '-A');
    this.git(full, 'commit', '-q', '-m', 'Initial commit');
    return full;
  }

  /**
   * Leaves a repository's work tree in a chosen state after its first commit: files written
   * (text or base64 bytes) and git commands run in order, e.g. to stage, rename or remove.
   */
  applyWorktree(dir: string, steps: WorktreeStep[]): void {
    const full = this.resolve(dir);
    for (const step of steps) {
      if ('write' in step) {
        const target = this.resolve(join(full, step.write.path));
        mkdirSync(dirname(target), { recursive: true });
        writeFileSync(target, step.write.base64 !== undefined ? Buffer.from(step.write.base64, 'base64') : step.write.content ?? '');
      } else {
        this.git(full, ...step.git);
      }
    }
  }

  run(command: string, cwd: string, timeoutMs = 30_000): Promise<ShellResult> {
    let dir: string;
    // "/" is the machine's root as callers see it; the sandbox plays that part
    try { dir = this.resolve(!cwd || cwd === '/' ? this.root : cwd); } catch (e) {
      return Promise.resolve({ success: false, stdout: '', stderr: (e as Error).message, exitCode: -1, error: (e as Error).message });
    }
    return new Promise((done) => {
      execFile('bash', ['-c', command], {
        cwd: dir, timeout: Math.min(Math.max(timeoutMs, 100), 120_000), maxBuffer: 8 * 1024 * 1024,
        env: { ...shellEnv(), ...GIT_ENV, HOME: this.root, PATH: `${this.bin}:${process.env.PATH ?? '/usr/bin:/bin'}` },
      }, (err, stdout, stderr) => {
        const code = err ? (typeof (err as NodeJS.ErrnoException & { code?: unknown }).code === 'number' ? (err as any).code as number : -1) : 0;
        done({ success: code === 0, stdout, stderr, exitCode: code, ...(err && code === -1 ? { error: err.message } : {}) });
      });
    });
  }
}
