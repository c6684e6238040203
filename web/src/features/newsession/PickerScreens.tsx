// The machine and path pickers of the plain layout. Each sends its choice to
// the core and goes back to the new-session screen.
import { useState } from "react";
import type { ScreenProps } from "../../nav/routes";
import { useNavigation } from "../../nav/router";
import { t } from "../../text";
import { MachineSelector } from "./pieces";
import { useNewSessionIntent, useNewSessionState, type Intent } from "./useNewSession";
import "./newsession.css";

export function MachinePickerScreen() {
  const state = useNewSessionState();
  const send = useNewSessionIntent();
  const nav = useNavigation();
  if (!state) return null;
  return (
    <div className="grouped-list" data-testid="machine-picker">
      <MachineSelector state={state} intent={(i: Intent) => void send(i).catch(() => {})} favorites={false} onPicked={() => nav.back()} />
    </div>
  );
}

export function PathPickerScreen({ query }: ScreenProps) {
  const state = useNewSessionState();
  const send = useNewSessionIntent();
  const nav = useNavigation();
  const machine = state?.machines.find((m) => m.id === (query.get("machineId") ?? state.machineId));
  const [text, setText] = useState(query.get("selectedPath") ?? state?.path ?? "");
  if (!state) return null;
  if (!machine) return <div className="grouped-list ns-empty" data-testid="path-picker">No machine selected</div>;
  const home = machine.home || "/home";
  const suggestions = state.recentFolders.length > 0 ? state.recentFolders : [home, `${home}/projects`, `${home}/Documents`, `${home}/Desktop`];
  const confirm = async () => {
    await send({ type: "selectPath", path: text.trim() || machine.home || "/home" });
    nav.back();
  };
  return (
    <div className="grouped-list" data-testid="path-picker">
      <div className="group">
        <div className="group-title">Enter Path</div>
        <textarea
          className="text-input ns-path-input"
          data-testid="path-input"
          value={text}
          placeholder="Enter path (e.g. /home/user/projects)"
          aria-label="Enter Path"
          onChange={(e) => setText(e.target.value)}
        />
      </div>
      <div className="group">
        <div className="group-title">{state.recentFolders.length > 0 ? "Recent Paths" : "Suggested Paths"}</div>
        <div className="group-body">
          {suggestions.map((p) => (
            <button key={p} className="row" onClick={() => setText(p)}>
              <span className="row-text">
                <span className="row-title mono">{p}</span>
              </span>
            </button>
          ))}
        </div>
      </div>
      <div className="form-buttons">
        <button className="button primary" data-testid="path-confirm" disabled={!text.trim()} onClick={() => void confirm()}>
          {t("common.ok")}
        </button>
      </div>
    </div>
  );
}
