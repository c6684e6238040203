// The app's code behind the entry script: loaded while the hello call is out.
import { createRoot } from "react-dom/client";
import type { BridgeClient } from "../bridge/client";
import { App } from "./App";
import type { Greeting } from "./greet";
import { findRoute } from "./routes";

export function mount(element: HTMLElement, client: BridgeClient, greeting: Promise<Greeting>): void {
  // The first screen's code is fetched now, beside the hello, rather than after its answer;
  // a failure here is the screen's own to show when it is drawn.
  findRoute(location.pathname)?.route.screen?.preload().catch(() => {});
  createRoot(element).render(<App client={client} greeting={greeting} />);
}
