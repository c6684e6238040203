// Raw agent records as the command-line tool writes them, one builder per record kind.
// Every value here is plaintext; the simulator encrypts it before it leaves.

export type Agent = 'claude' | 'codex' | 'gemini';
export type Protocol = 'output' | 'session';

export const DENIED_TEXT = "The user doesn't want to proceed with this tool use. The tool use was rejected (eg. if it was a file edit, the new_string was NOT written to the file). STOP what you are doing and wait for the user to tell you how to proceed.";

export interface Outcome {
  approved: boolean;
  mode?: string;
  allowedTools?: string[];
  decision?: string;
  at: number;
}

export const userText = (text: string) => ({ role: 'user', content: { type: 'text', text }, meta: { sentFrom: 'cli' } });

// ---- Claude output lines
interface LineCtx { uuid: string; parentUuid: string | null; sidechain?: boolean; parentToolUseId?: string | null }

const line = (ctx: LineCtx, data: Record<string, unknown>) => ({
  role: 'agent',
  content: {
    type: 'output',
    data: { ...data, uuid: ctx.uuid, parentUuid: ctx.parentUuid, isSidechain: ctx.sidechain ?? false },
  },
});

export const claudeSystem = (ctx: LineCtx, model: string, cwd: string) =>
  line(ctx, { type: 'system', subtype: 'init', model, cwd, tools: ['Task', 'Bash', 'Read', 'Edit', 'Write', 'Grep', 'Glob'] });

export const claudeResult = (ctx: LineCtx, durationMs: number) =>
  line(ctx, { type: 'result', subtype: 'success', duration_ms: durationMs, is_error: false });

export const claudeSummary = (ctx: LineCtx, summary: string) => line(ctx, { type: 'summary', summary, leafUuid: ctx.parentUuid });

export const claudeAssistant = (ctx: LineCtx, model: string, content: unknown[], usage?: { input: number; output: number }) =>
  line(ctx, {
    type: 'assistant',
    parent_tool_use_id: ctx.parentToolUseId ?? null,
    message: {
      role: 'assistant', model, content,
      ...(usage ? { usage: { input_tokens: usage.input, output_tokens: usage.output, cache_creation_input_tokens: 0, cache_read_input_tokens: Math.floor(usage.input / 2), service_tier: 'standard' } } : {}),
    },
  });

export const claudeSidechainPrompt = (ctx: LineCtx, prompt: string) =>
  line({ ...ctx, sidechain: true }, { type: 'user', message: { role: 'user', content: prompt } });

export function claudeToolResult(ctx: LineCtx, toolUseId: string, content: string, isError: boolean, outcome?: Outcome, structured?: unknown) {
  const item: Record<string, unknown> = { type: 'tool_result', tool_use_id: toolUseId, content: outcome && !outcome.approved ? DENIED_TEXT : content, is_error: outcome && !outcome.approved ? true : isError };
  if (outcome) {
    item.permissions = {
      date: outcome.at, result: outcome.approved ? 'approved' : 'denied',
      ...(outcome.mode ? { mode: outcome.mode } : {}), ...(outcome.allowedTools ? { allowedTools: outcome.allowedTools } : {}),
      ...(outcome.decision ? { decision: outcome.decision } : {}),
    };
  }
  return line(ctx, {
    type: 'user', parent_tool_use_id: ctx.parentToolUseId ?? null,
    message: { role: 'user', content: [item] },
    ...(structured !== undefined && (!outcome || outcome.approved) ? { toolUseResult: structured } : {}),
  });
}

export const agentEvent = (id: string, data: Record<string, unknown>) => ({ role: 'agent', content: { type: 'event', id, data } });

// ---- Codex
export const codex = (data: Record<string, unknown>) => ({ role: 'agent', content: { type: 'codex', data } });

// ---- agent client protocol
export const acp = (provider: string, data: Record<string, unknown>) => ({ role: 'agent', content: { type: 'acp', provider, data } });

// ---- session protocol
export interface Envelope { id: string; time: number; role: 'user' | 'agent'; turn?: string; subagent?: string; ev: Record<string, unknown> }
export const sessionEnvelope = (e: Envelope) => ({ role: 'session', content: { type: 'session', data: e } });
