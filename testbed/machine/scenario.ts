// Scenario files and their expansion into a list of operations per session. Expansion is a pure
// function of the file and the seed: the same seed gives the same records, ids and timestamps.
import { existsSync, readFileSync } from 'node:fs';
import {
  acp, agentEvent, claudeAssistant, claudeResult, claudeSidechainPrompt, claudeSummary, claudeSystem, claudeToolResult,
  codex, sessionEnvelope, userText, type Agent, type Outcome, type Protocol,
} from './records.js';
import { Rng } from './rng.js';
import type { WorktreeStep } from './sandbox.js';

export type Answer = 'ask' | 'approve' | 'deny';

export interface ToolPlan {
  name: string;
  input: Record<string, unknown>;
  result: string;
  error?: boolean;
  permission?: Answer;
  write?: { path: string; content: string };
}
export interface TurnPlan {
  thinking?: string;
  text?: string;
  tools?: ToolPlan[];
  subagent?: { description: string; prompt: string; tools?: ToolPlan[]; text?: string };
  final?: string;
  usage?: { input: number; output: number };
}
export type Step =
  | { user: string }
  | { turn: TurnPlan }
  | { summary: string }
  | { write: { path: string; content: string } }
  | { pause: number }
  | { event: Record<string, unknown> }
  | { generate: { turns: number; maxTools?: number; subagentEvery?: number; permissionEvery?: number; permission?: Answer } };

export interface SessionPlan {
  key: string;
  project: string;
  name?: string;
  agent?: Agent;
  protocol?: Protocol;
  variant?: 'dataKey' | 'legacy';
  model?: string;
  startDelayMs?: number;
  end?: 'ready' | 'stay' | 'archive';
  replies?: boolean;
  /** Usage reported for the past days before the session plays (the usage report's history). */
  usageHistory?: { days: number; turnsPerDay?: [number, number] };
  steps: Step[];
}
export interface Scenario {
  name: string;
  description?: string;
  seed?: number;
  epoch?: number;
  paceMs?: number;
  machine?: { host?: string };
  /** Files committed once; `worktree` then leaves uncommitted changes (see Sandbox.applyWorktree). */
  projects: { name: string; files: Record<string, string>; worktree?: WorktreeStep[] }[];
  sessions: SessionPlan[];
  /** Notes the account keeps beside its sessions, written once like another device of the account would. */
  artifacts?: ArtifactPlan[];
}

export interface ArtifactPlan { title?: string | null; body?: string | null; draft?: boolean }

export type Op =
  | { op: 'record'; record: unknown }
  | { op: 'thinking'; value: boolean }
  | { op: 'request'; id: string; tool: string; arguments: unknown; answer: Answer; createdAt: number }
  | { op: 'tool-result'; id: string; requestId?: string; build: ToolResultBuild }
  | { op: 'summary'; text: string; at: number }
  | { op: 'write'; path: string; content: string }
  | { op: 'pause'; ms: number }
  | { op: 'usage'; model: string; input: number; output: number; at: number; reportedAt?: number };

/** How to write a tool's result once the permission outcome (if any) is known. */
export interface ToolResultBuild {
  agent: Agent; protocol: Protocol; callId: string; content: string; isError: boolean;
  uuid: string; parentUuid: string | null; sidechain: boolean; parentToolUseId: string | null;
  structured?: unknown; turn?: string; subagent?: string; time: number; provider?: string;
}

export function buildToolResult(b: ToolResultBuild, outcome?: Outcome): unknown {
  const denied = outcome && !outcome.approved;
  if (b.protocol === 'session') {
    return sessionEnvelope({ id: b.uuid, time: b.time, role: 'agent', turn: b.turn, ...(b.subagent ? { subagent: b.subagent } : {}), ev: { t: 'tool-call-end', call: b.callId } });
  }
  if (b.agent === 'claude') {
    return claudeToolResult({ uuid: b.uuid, parentUuid: b.parentUuid, sidechain: b.sidechain, parentToolUseId: b.parentToolUseId },
      b.callId, b.content, b.isError, outcome, b.structured);
  }
  if (b.agent === 'codex') return codex({ type: 'tool-call-result', callId: b.callId, output: denied ? 'denied by user' : b.content, id: b.uuid });
  return acp(b.provider ?? 'gemini', { type: 'tool-result', callId: b.callId, output: denied ? 'denied by user' : b.content, id: b.uuid, isError: denied || b.isError });
}

/** A scenario by name (smoke, long, demo) from scenarios/, or by file path. */
export function loadScenario(nameOrPath: string): Scenario {
  // from the sources the folder is one level up, from dist/ two
  const named = ['../scenarios/', '../../scenarios/'].map((d) => new URL(`${d}${nameOrPath}.json`, import.meta.url)).find((u) => existsSync(u));
  const path = /[/.]/.test(nameOrPath) || !named ? nameOrPath : named;
  const s = JSON.parse(readFileSync(path, 'utf8')) as Scenario;
  if (!s || typeof s.name !== 'string' || !Array.isArray(s.sessions) || !Array.isArray(s.projects)) throw new Error(`not a scenario: ${String(nameOrPath)}`);
  return s;
}

export const MODELS: Record<Agent, string> = { claude: 'claude-sonnet-4-5', codex: 'gpt-5-codex', gemini: 'gemini-2.5-pro' };

const WORDS = ('the a parser cache request handler module test function state session folder config value error index queue ' +
  'render store update migration schema client server token retry buffer stream event reducer selector hook layout ' +
  'check verify refactor extract rename split merge fix add remove tighten simplify document measure').split(' ');

function sentence(rng: Rng, min = 6, max = 16): string {
  const n = rng.int(min, max);
  const w = Array.from({ length: n }, () => rng.pick(WORDS));
  return w.join(' ').replace(/^./, (c) => c.toUpperCase()) + '.';
}
const paragraph = (rng: Rng, s = 3) => Array.from({ length: rng.int(1, s) }, () => sentence(rng)).join(' ');

const GEN_TOOLS: ((rng: Rng) => ToolPlan)[] = [
  (r) => ({ name: 'Read', input: { file_path: `src/${r.pick(WORDS)}.ts` }, result: `export const ${r.pick(WORDS)} = ${r.int(1, 99)};\n` }),
  (r) => ({ name: 'Grep', input: { pattern: r.pick(WORDS), path: 'src' }, result: `src/${r.pick(WORDS)}.ts:${r.int(1, 200)}: ${sentence(r, 3, 6)}` }),
  (r) => ({ name: 'Glob', input: { pattern: '**/*.ts' }, result: `src/${r.pick(WORDS)}.ts\nsrc/${r.pick(WORDS)}.ts` }),
  (r) => ({ name: 'Bash', input: { command: r.pick(['npm test', 'git status --short', 'ls src', 'npm run build']), description: 'Run a check' }, result: `${r.int(3, 40)} passed` }),
  (r) => ({ name: 'Edit', input: { file_path: `src/${r.pick(WORDS)}.ts`, old_string: r.pick(WORDS), new_string: r.pick(WORDS) }, result: 'The file has been updated.' }),
  (r) => ({ name: 'TodoWrite', input: { todos: [{ content: sentence(r, 3, 6), status: 'in_progress', activeForm: sentence(r, 3, 5) }] }, result: 'Todos have been modified successfully.' }),
];

interface Ctx { rng: Rng; clock: number; agent: Agent; protocol: Protocol; model: string; lastUuid: string | null; turn?: string }

function tick(c: Ctx, min = 200, max = 2500): number { c.clock += c.rng.int(min, max); return c.clock; }

/** Expands one session of a scenario into its operations. */
/**
 * Usage reports spread over the `days` before `now` (ms) and the hours of today so far, a few
 * turns a day at working hours; amounts follow the seed, times follow `now`.
 */
export function usageHistoryOps(plan: SessionPlan, seed: number, now: number): Op[] {
  const h = plan.usageHistory;
  if (!h || h.days <= 0) return [];
  const rng = new Rng(`${seed}:${plan.key}:usage`);
  const model = plan.model ?? MODELS[plan.agent ?? 'claude'];
  const [least, most] = h.turnsPerDay ?? [2, 12];
  const hour = 3_600_000;
  const ops: Op[] = [];
  for (let day = Math.min(h.days, 60); day >= 0; day--) {
    const turns = rng.int(least, most);
    for (let i = 0; i < turns; i++) {
      const at = now - day * 24 * hour - rng.int(0, 23) * hour - rng.int(0, 59) * 60_000;
      if (at > now) continue;
      ops.push({ op: 'usage', model, input: rng.int(2_000, 60_000), output: rng.int(200, 6_000), at, reportedAt: at });
    }
  }
  return ops.sort((a, b) => (a as { at: number }).at - (b as { at: number }).at);
}

export function expandSession(plan: SessionPlan, seed: number, epoch: number): Op[] {
  const rng = new Rng(`${seed}:${plan.key}`);
  const agent = plan.agent ?? 'claude';
  const c: Ctx = { rng, clock: epoch + (plan.startDelayMs ?? 0), agent, protocol: agent === 'claude' ? plan.protocol ?? 'output' : 'output', model: plan.model ?? MODELS[agent], lastUuid: null };
  const ops: Op[] = [];
  if (c.protocol === 'session') ops.push(rec(sessionEnvelope({ id: rng.cuid(), time: tick(c), role: 'agent', ev: { t: 'start', title: plan.name ?? plan.key } })));
  else if (agent === 'claude') ops.push(rec(claudeSystem(next(c), c.model, plan.project)));
  let generated = 0;
  for (const step of plan.steps) {
    if ('user' in step) ops.push(rec(userText(step.user)));
    else if ('turn' in step) turn(c, step.turn, ops);
    else if ('summary' in step) {
      if (agent === 'claude' && c.protocol === 'output') ops.push(rec(claudeSummary(next(c), step.summary)));
      ops.push({ op: 'summary', text: step.summary, at: tick(c) });
    } else if ('write' in step) ops.push({ op: 'write', ...step.write });
    else if ('pause' in step) ops.push({ op: 'pause', ms: step.pause });
    else if ('event' in step) ops.push(rec(agentEvent(rng.uuid(), step.event)));
    else if ('generate' in step) {
      const g = step.generate;
      for (let i = 0; i < g.turns; i++, generated++) {
        ops.push(rec(userText(sentence(rng, 5, 14))));
        const tools = Array.from({ length: rng.int(0, g.maxTools ?? 3) }, () => rng.pick(GEN_TOOLS)(rng));
        if (g.permissionEvery && generated % g.permissionEvery === g.permissionEvery - 1 && tools.length) tools[0]!.permission = g.permission ?? 'approve';
        const sub = g.subagentEvery && generated % g.subagentEvery === g.subagentEvery - 1
          ? { description: sentence(rng, 2, 4), prompt: paragraph(rng), tools: [rng.pick(GEN_TOOLS)(rng), rng.pick(GEN_TOOLS)(rng)], text: paragraph(rng) } : undefined;
        turn(c, { thinking: rng.chance(0.6) ? paragraph(rng) : undefined, text: rng.chance(0.7) ? paragraph(rng) : undefined, tools, subagent: sub, final: paragraph(rng, 4) }, ops);
      }
    }
  }
  if (c.protocol === 'session' && plan.end !== 'stay') ops.push(rec(sessionEnvelope({ id: rng.cuid(), time: tick(c), role: 'agent', ev: { t: 'stop' } })));
  return ops;
}

const rec = (record: unknown): Op => ({ op: 'record', record });

function next(c: Ctx, sidechain = false, parentToolUseId: string | null = null) {
  const uuid = c.rng.uuid();
  const ctx = { uuid, parentUuid: c.lastUuid, sidechain, parentToolUseId };
  c.lastUuid = uuid;
  return ctx;
}

function turn(c: Ctx, t: TurnPlan, ops: Op[]): void {
  const { rng, agent } = c;
  const usage = t.usage ?? { input: rng.int(800, 20_000), output: rng.int(50, 1500) };
  ops.push({ op: 'thinking', value: true });
  if (c.protocol === 'session') c.turn = rng.cuid();
  start(c, ops);
  if (t.thinking) ops.push(rec(thinking(c, t.thinking, usage)));
  if (t.text) ops.push(rec(text(c, t.text)));
  for (const tool of t.tools ?? []) toolCall(c, tool, ops);
  if (t.subagent) subagent(c, t.subagent, ops);
  if (t.final) ops.push(rec(text(c, t.final)));
  ops.push({ op: 'usage', model: c.model, input: usage.input, output: usage.output, at: tick(c) });
  end(c, ops);
  ops.push({ op: 'thinking', value: false });
}

function start(c: Ctx, ops: Op[]) {
  if (c.protocol === 'session') ops.push(rec(sessionEnvelope({ id: c.rng.cuid(), time: tick(c), role: 'agent', turn: c.turn, ev: { t: 'turn-start' } })));
  else if (c.agent === 'codex') ops.push(rec(codex({ type: 'task_started', id: c.rng.uuid() })));
  else if (c.agent === 'gemini') ops.push(rec(acp('gemini', { type: 'task_started', id: c.rng.uuid() })));
}

function end(c: Ctx, ops: Op[]) {
  if (c.protocol === 'session') {
    ops.push(rec(sessionEnvelope({ id: c.rng.cuid(), time: tick(c), role: 'agent', turn: c.turn, ev: { t: 'turn-end', status: 'completed' } })));
  } else if (c.agent === 'claude') {
    ops.push(rec(claudeResult(next(c), c.rng.int(2000, 60_000))));
    ops.push(rec(agentEvent(c.rng.uuid(), { type: 'ready' })));
  } else if (c.agent === 'codex') ops.push(rec(codex({ type: 'task_complete', id: c.rng.uuid() })));
  else {
    ops.push(rec(acp('gemini', { type: 'token_count', input: c.rng.int(100, 5000), output: c.rng.int(10, 900) })));
    ops.push(rec(acp('gemini', { type: 'task_complete', id: c.rng.uuid() })));
  }
}

function thinking(c: Ctx, body: string, usage: { input: number; output: number }, subagent?: string, parentToolUseId: string | null = null) {
  if (c.protocol === 'session') return sessionEnvelope({ id: c.rng.cuid(), time: tick(c), role: 'agent', turn: c.turn, ...(subagent ? { subagent } : {}), ev: { t: 'text', text: body, thinking: true } });
  if (c.agent === 'claude') return claudeAssistant(next(c, !!parentToolUseId, parentToolUseId), c.model, [{ type: 'thinking', thinking: body, signature: c.rng.hex(8) }], usage);
  if (c.agent === 'codex') return codex({ type: 'reasoning', message: body, id: c.rng.uuid() });
  return acp('gemini', { type: 'thinking', text: body });
}

function text(c: Ctx, body: string, subagent?: string, parentToolUseId: string | null = null) {
  if (c.protocol === 'session') return sessionEnvelope({ id: c.rng.cuid(), time: tick(c), role: 'agent', turn: c.turn, ...(subagent ? { subagent } : {}), ev: { t: 'text', text: body } });
  if (c.agent === 'claude') return claudeAssistant(next(c, !!parentToolUseId, parentToolUseId), c.model, [{ type: 'text', text: body }]);
  if (c.agent === 'codex') return codex({ type: 'message', message: body, id: c.rng.uuid() });
  return acp('gemini', { type: 'message', message: body });
}

function toolCall(c: Ctx, tool: ToolPlan, ops: Op[], subagent?: string, parentToolUseId: string | null = null): void {
  const { rng } = c;
  const callId = c.agent === 'claude' ? `toolu_${rng.hex(12)}` : `call_${rng.hex(8)}`;
  const time = tick(c);
  if (c.protocol === 'session') {
    ops.push(rec(sessionEnvelope({ id: rng.cuid(), time, role: 'agent', turn: c.turn, ...(subagent ? { subagent } : {}),
      ev: { t: 'tool-call-start', call: callId, name: tool.name, title: tool.name, description: String(tool.input.description ?? tool.name), args: tool.input } })));
  } else if (c.agent === 'claude') {
    ops.push(rec(claudeAssistant(next(c, !!parentToolUseId, parentToolUseId), c.model, [{ type: 'tool_use', id: callId, name: tool.name, input: tool.input }])));
  } else if (c.agent === 'codex') {
    ops.push(rec(codex({ type: 'tool-call', callId, name: tool.name, input: tool.input, id: rng.uuid() })));
  } else if (tool.name === 'Edit' || tool.name === 'Write') {
    ops.push(rec(acp('gemini', { type: 'file-edit', id: callId, description: `Edit ${String(tool.input.file_path)}`, filePath: String(tool.input.file_path),
      oldContent: String(tool.input.old_string ?? ''), newContent: String(tool.input.new_string ?? tool.input.content ?? '') })));
  } else {
    ops.push(rec(acp('gemini', { type: 'tool-call', callId, name: tool.name, input: tool.input, id: rng.uuid() })));
  }
  if (tool.permission) {
    if (c.agent === 'gemini') {
      ops.push(rec(acp('gemini', { type: 'permission-request', permissionId: callId, toolName: tool.name, description: `Allow ${tool.name}?`, options: tool.input })));
    }
    ops.push({ op: 'request', id: callId, tool: tool.name, arguments: tool.input, answer: tool.permission, createdAt: time });
  }
  if (tool.write) ops.push({ op: 'write', ...tool.write });
  if (c.agent === 'gemini' && tool.name === 'Bash') ops.push(rec(acp('gemini', { type: 'terminal-output', callId, data: tool.result })));
  const uuid = c.protocol === 'session' ? rng.cuid() : c.agent === 'claude' ? rng.uuid() : rng.uuid();
  const parentUuid = c.lastUuid;
  if (c.agent === 'claude' && c.protocol === 'output') c.lastUuid = uuid;
  ops.push({ op: 'tool-result', id: callId, requestId: tool.permission ? callId : undefined, build: {
    agent: c.agent, protocol: c.protocol, callId, content: tool.result, isError: !!tool.error, uuid, parentUuid,
    sidechain: !!parentToolUseId, parentToolUseId, turn: c.turn, subagent, time: tick(c),
    structured: tool.name === 'Bash' ? { stdout: tool.result, stderr: '', interrupted: false } : undefined,
  } });
}

function subagent(c: Ctx, s: NonNullable<TurnPlan['subagent']>, ops: Op[]): void {
  const { rng } = c;
  if (c.protocol === 'session') {
    const sub = rng.cuid(rng.int(8, 24));
    ops.push(rec(text(c, `Delegating: ${s.description}`)));
    for (const tool of s.tools ?? []) toolCall(c, tool, ops, sub);
    if (s.text) ops.push(rec(text(c, s.text, sub)));
    return;
  }
  if (c.agent !== 'claude') {
    // the other agents have no sub-agents: the delegated work shows as ordinary tool calls
    for (const tool of s.tools ?? []) toolCall(c, tool, ops);
    return;
  }
  const taskId = `toolu_${rng.hex(12)}`;
  ops.push(rec(claudeAssistant(next(c), c.model, [{ type: 'tool_use', id: taskId, name: 'Task', input: { description: s.description, prompt: s.prompt, subagent_type: 'general-purpose' } }])));
  ops.push(rec(claudeSidechainPrompt(next(c, true), s.prompt)));
  for (const tool of s.tools ?? []) toolCall(c, tool, ops, undefined, taskId);
  if (s.text) ops.push(rec(text(c, s.text, undefined, taskId)));
  const uuid = rng.uuid();
  ops.push({ op: 'tool-result', id: taskId, build: { agent: 'claude', protocol: 'output', callId: taskId, content: s.text ?? 'Done.', isError: false,
    uuid, parentUuid: c.lastUuid, sidechain: false, parentToolUseId: null, time: tick(c) } });
  c.lastUuid = uuid;
}

/** The turn an agent plays when the user sends it a message from the app. */
export function expandReply(plan: SessionPlan, seed: number, n: number, said: string, epoch: number): Op[] {
  const rng = new Rng(`${seed}:${plan.key}:reply:${n}`);
  const agent = plan.agent ?? 'claude';
  const c: Ctx = { rng, clock: epoch, agent, protocol: agent === 'claude' ? plan.protocol ?? 'output' : 'output', model: plan.model ?? MODELS[agent], lastUuid: null };
  const quoted = said.length > 120 ? `${said.slice(0, 117)}...` : said;
  const ops: Op[] = [];
  turn(c, {
    thinking: `The user wrote: "${quoted}". I will check the working tree first.`,
    tools: [{ name: 'Bash', input: { command: 'git status --short', description: 'Check the working tree' }, result: '' }],
    final: `Got it: "${quoted}". ${paragraph(rng, 2)}`,
  }, ops);
  return ops;
}
