// The variable editor's rules: a value as (take from the machine?, which
// variable, default), the secret test used for masking, and copy names.
import type { ProfileDocumentation } from "../../bridge/protocol";

export interface EnvVar {
  name: string;
  value: string;
}

export interface SplitValue {
  useRemote: boolean;
  remoteName: string;
  defaultValue: string;
}

const TEMPLATE = /^\$\{([A-Z_][A-Z0-9_]*)(?::[-=]([\s\S]*))?\}$/;
const NAME = /^[A-Z_][A-Z0-9_]*$/;

export const isValidVariableName = (name: string) => NAME.test(name);

/** The variable a whole-value template refers to, or null. */
export function referencedName(value: string): string | null {
  return TEMPLATE.exec(value)?.[1] ?? null;
}

export function splitValue(value: string): SplitValue {
  const m = /^\$\{([A-Z_][A-Z0-9_]*)(?::-([\s\S]*))?\}$/.exec(value);
  if (!m) return { useRemote: false, remoteName: "", defaultValue: value };
  return { useRemote: true, remoteName: m[1], defaultValue: m[2] ?? "" };
}

export function joinValue({ useRemote, remoteName, defaultValue }: SplitValue): string {
  const name = remoteName.trim();
  if (!useRemote || !name) return defaultValue;
  return defaultValue ? `\${${name}:-${defaultValue}}` : `\${${name}}`;
}

const MARKERS = ["TOKEN", "KEY", "SECRET", "AUTH"];
const marked = (text: string) => MARKERS.some((m) => text.toUpperCase().includes(m));

export function isSecret(v: EnvVar, doc: ProfileDocumentation | null): boolean {
  const ref = referencedName(v.value);
  const subject = ref ?? v.name;
  if (doc?.variables.some((d) => d.name === subject && d.isSecret)) return true;
  return marked(v.name) || (ref !== null && marked(ref));
}

export function copyName(name: string, existing: readonly string[]): string {
  const base = name.replace(/_COPY\d*$/, "");
  for (let n = 1; ; n++) {
    const candidate = `${base}_COPY${n}`;
    if (!existing.includes(candidate)) return candidate;
  }
}

/** What the session will receive, as the card shows it; secrets never in clear. */
export function receivedText(v: EnvVar, secret: boolean, machineValue: string | null | undefined): string {
  const split = splitValue(v.value);
  const remote = split.useRemote && split.remoteName.trim() !== "";
  if (secret) {
    if (remote) return `${joinValue({ ...split, defaultValue: split.defaultValue ? "***" : "" })} - hidden for security`;
    return split.defaultValue ? "***hidden***" : "(empty)";
  }
  if (remote && machineValue) return machineValue;
  return split.defaultValue || "(empty)";
}
