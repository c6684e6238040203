// The editor's variable list: one card per variable, with the machine's value
// checked for non-secret templates and secrets masked everywhere.
import { useEffect, useState } from "react";
import { Glyph } from "../newsession/glyphs";
import type { ProfileDocumentation } from "../../bridge/protocol";
import { useCore } from "../../core/state";
import { copyName, isSecret, isValidVariableName, joinValue, receivedText, splitValue, type EnvVar } from "./envVars";

interface ListProps {
  variables: EnvVar[];
  doc: ProfileDocumentation | null;
  machineId: string | null;
  onChange: (next: EnvVar[]) => void;
}

export function EnvironmentVariablesList({ variables, doc, machineId, onChange }: ListProps) {
  const [adding, setAdding] = useState(false);
  const [name, setName] = useState("");
  const [value, setValue] = useState("");
  const add = () => {
    const n = name.trim();
    if (!isValidVariableName(n) || variables.some((v) => v.name === n)) return;
    onChange([...variables, { name: n, value: value.trim() }]);
    setName("");
    setValue("");
    setAdding(false);
  };
  return (
    <div className="group" data-testid="env-list">
      <div className="group-title">Environment Variables</div>
      {variables.map((v, i) => (
        <EnvironmentVariableCard
          key={`${i}-${v.name}`}
          variable={v}
          doc={doc}
          machineId={machineId}
          onChange={(next) => onChange(variables.map((x, j) => (j === i ? next : x)))}
          onDelete={() => onChange(variables.filter((_, j) => j !== i))}
          onDuplicate={() => onChange([...variables, { name: copyName(v.name, variables.map((x) => x.name)), value: v.value }])}
        />
      ))}
      {adding ? (
        <div className="pe-add" data-testid="env-add-form">
          <input className="text-input" data-testid="env-add-name" value={name} placeholder="Variable name (e.g., MY_CUSTOM_VAR)" aria-label="Variable name (e.g., MY_CUSTOM_VAR)" onChange={(e) => setName(e.target.value)} />
          <input className="text-input" data-testid="env-add-value" value={value} placeholder="Value (e.g., my-value or ${MY_VAR})" aria-label="Value (e.g., my-value or ${MY_VAR})" onChange={(e) => setValue(e.target.value)} />
          <div className="form-buttons">
            <button className="button secondary" onClick={() => setAdding(false)}>Cancel</button>
            <button className="button primary" data-testid="env-add-confirm" onClick={add}>Add</button>
          </div>
        </div>
      ) : (
        <button className="button secondary" data-testid="env-add" onClick={() => setAdding(true)}>
          Add Variable
        </button>
      )}
    </div>
  );
}

interface CardProps {
  variable: EnvVar;
  doc: ProfileDocumentation | null;
  machineId: string | null;
  onChange: (v: EnvVar) => void;
  onDelete: () => void;
  onDuplicate: () => void;
}

type Remote = { state: "checking" } | { state: "done"; value: string | null };

export function EnvironmentVariableCard({ variable, doc, machineId, onChange, onDelete, onDuplicate }: CardProps) {
  const { client } = useCore();
  const split = splitValue(variable.value);
  const secret = isSecret(variable, doc);
  const documented = doc?.variables.find((d) => d.name === (split.useRemote ? split.remoteName : variable.name));
  const remoteName = split.useRemote ? split.remoteName.trim() : "";
  const [remote, setRemote] = useState<{ key: string; result: Remote } | null>(null);
  const queryKey = machineId && remoteName && !secret ? `${machineId}\n${remoteName}` : null;

  useEffect(() => {
    if (!queryKey || !machineId) return;
    let live = true;
    setRemote({ key: queryKey, result: { state: "checking" } });
    client.call("profiles.machineValues", { machineId, names: [remoteName] }).then(
      ({ variables }) => live && setRemote({ key: queryKey, result: { state: "done", value: variables[remoteName] ?? null } }),
      () => live && setRemote({ key: queryKey, result: { state: "done", value: null } }),
    );
    return () => {
      live = false;
    };
  }, [client, queryKey, machineId, remoteName]);

  const update = (change: Partial<typeof split>) => onChange({ ...variable, value: joinValue({ ...split, ...change }) });
  const current = remote && remote.key === queryKey ? remote.result : null;
  const machineValue = current?.state === "done" ? current.value : undefined;

  return (
    <div className="pe-card" data-testid="env-card" data-name={variable.name} data-secret={secret}>
      <div className="pe-card-head">
        <span className="mono pe-name">
          {secret && <span aria-label="secret">🔒 </span>}
          {variable.name}
        </span>
        <button className="icon-button" aria-label="Duplicate" data-testid="env-duplicate" onClick={onDuplicate}><Glyph name="copy" /></button>
        <button className="icon-button" aria-label="Delete" data-testid="env-delete" onClick={onDelete}><Glyph name="trash" /></button>
      </div>
      {documented?.description && <div className="form-note">{documented.description}</div>}
      <label className="pe-check">
        <input type="checkbox" checked={split.useRemote} onChange={(e) => update({ useRemote: e.target.checked })} />
        First try copying variable from remote machine:
      </label>
      <input
        className="text-input mono"
        value={split.remoteName}
        placeholder="Variable name (e.g., Z_AI_MODEL)"
        aria-label="Variable name (e.g., Z_AI_MODEL)"
        disabled={!split.useRemote}
        onChange={(e) => update({ remoteName: e.target.value })}
      />
      {split.useRemote && remoteName && (
        <div className="form-note" data-testid="env-remote-status">
          {secret
            ? "🔒 Secret value - not retrieved for security"
            : !machineId
              ? "ℹ️ Select a machine to check if variable exists"
              : !current || current.state === "checking"
                ? "⏳ Checking remote machine..."
                : current.value === null
                  ? "✗ Value not found"
                  : `✓ Value found: ${current.value}`}
          {!secret && current?.state === "done" && current.value !== null && documented?.expectedValue && documented.expectedValue !== current.value && (
            <div>⚠️ Differs from documented value: {documented.expectedValue}</div>
          )}
        </div>
      )}
      <label className="pe-field">
        Default value:
        <input
          className="text-input mono"
          data-testid="env-default"
          type={secret ? "password" : "text"}
          autoComplete="off"
          value={split.defaultValue}
          placeholder={documented?.expectedValue || "Value"}
          onChange={(e) => update({ defaultValue: e.target.value })}
        />
      </label>
      {!secret && documented?.expectedValue && split.defaultValue && split.defaultValue !== documented.expectedValue && (
        <div className="form-note">⚠️ Overriding documented default: {documented.expectedValue}</div>
      )}
      <div className="form-note mono" data-testid="env-received">
        Session will receive: {variable.name} = {receivedText(variable, secret, machineValue)}
      </div>
    </div>
  );
}
