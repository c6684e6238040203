import { useEffect, useState } from "react";
import { bridge } from "./bridge/client";
import type { HelloResult } from "./bridge/protocol";

type State = { kind: "connecting" } | { kind: "ready"; hello: HelloResult } | { kind: "failed"; message: string };

export function App() {
  const [state, setState] = useState<State>({ kind: "connecting" });
  useEffect(() => {
    bridge()
      .call("hello", {})
      .then(
        (hello) => setState({ kind: "ready", hello }),
        (err: Error) => setState({ kind: "failed", message: err.message }),
      );
  }, []);
  return (
    <main
      style={{ margin: "auto", fontFamily: "'IBM Plex Sans', sans-serif", textAlign: "center" }}
      data-testid="app"
      data-state={state.kind}
    >
      <h1 style={{ fontFamily: "'Bricolage Grotesque', sans-serif" }}>Quorvel</h1>
      {state.kind === "connecting" && <p>Connecting to the core…</p>}
      {state.kind === "ready" && (
        <p data-testid="hello">
          {state.hello.product} {state.hello.version} · {state.hello.host} · protocol {state.hello.protocol}
        </p>
      )}
      {state.kind === "failed" && (
        <p role="alert">The app could not reach its core: {state.message}. Restart Quorvel to try again.</p>
      )}
    </main>
  );
}
