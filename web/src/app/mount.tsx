// The app's code behind the entry script: loaded while the hello call is out.
import { createRoot } from "react-dom/client";
import type { BridgeClient } from "../bridge/client";
import { App } from "./App";
import type { Greeting } from "./greet";

export function mount(element: HTMLElement, client: BridgeClient, greeting: Promise<Greeting>): void {
  createRoot(element).render(<App client={client} greeting={greeting} />);
}
