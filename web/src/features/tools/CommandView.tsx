import "./tools.css";

export interface CommandViewProps {
  command: string;
  prompt?: string;
  stdout?: string | null;
  stderr?: string | null;
  error?: string | null;
  /** Output not split into streams. */
  output?: string | null;
  /** Leaves out the "no output" note. */
  hideEmptyOutput?: boolean;
}

const present = (text: string | null | undefined): text is string => typeof text === "string" && text.trim() !== "";

/** A terminal-style block: the command after its prompt, then what it printed. */
export function CommandView({ command, prompt = "$", stdout, stderr, error, output, hideEmptyOutput = false }: CommandViewProps) {
  const out = present(stdout) ? stdout : present(output) ? output : null;
  const anything = out !== null || present(stderr) || present(error);
  return (
    <div className="terminal">
      <pre className="terminal-scroll">
        <span className="terminal-prompt">{prompt} </span>
        <span className="terminal-command">{command}</span>
        {out !== null && <span className="terminal-stdout">{"\n" + out.replace(/\s+$/, "")}</span>}
        {present(stderr) && <span className="terminal-stderr">{"\n" + stderr.replace(/\s+$/, "")}</span>}
        {present(error) && <span className="terminal-error">{"\n" + error.replace(/\s+$/, "")}</span>}
        {!anything && !hideEmptyOutput && <span className="terminal-empty">{"\n[Command completed with no output]"}</span>}
      </pre>
    </div>
  );
}
