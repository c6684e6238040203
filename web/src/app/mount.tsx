// The app's code behind the entry script: loaded while the hello call is out.
import { createRoot } from "react-dom/client";
import type { BridgeClient } from "../bridge/client";
import { App, bootApp } from "./App";
import type { Greeting } from "./greet";
import { loadFonts } from "./fonts";
import { findRoute } from "./routes";

export async function mount(element: HTMLElement, client: BridgeClient, greeting: Promise<Greeting>): Promise<void> {
  // The first screen's code is fetched beside the start-up, and the first render waits for both:
  // one render draws the snapshot on its screen, with no empty frame or suspended screen before it.
  // A screen that fails to load is the screen's own to show when it is drawn.
  const screen = findRoute(location.pathname)?.route.screen?.preload().catch(() => {});
  const boot = await bootApp(client, greeting);
  await screen;
  createRoot(element).render(<App client={client} greeting={greeting} boot={boot} />);
  // The faces later screens use, once the first frame is out; the mark lets a probe know they are in.
  requestAnimationFrame(() =>
    setTimeout(() => loadFonts().then(() => performance.mark("fonts-loaded"), () => {}), 0),
  );
}
