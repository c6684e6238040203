// A core stand-in for screen tests: answers calls from a table, can push events,
// and renders the whole app into a detached container.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { App } from "../app/App";
import { preloadScreens } from "../app/routes";
import { BridgeClient, type Transport } from "../bridge/client";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// Handlers read whatever the page sent; each test knows its own shapes.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type Handler = (params: any) => unknown;

/** A handler that throws this answers with an error carrying the `user` flag. */
export class UserError extends Error {}

export function fakeCore(handlers: Record<string, Handler>) {
  let listener: (text: string) => void = () => {};
  const calls: string[] = [];
  const params: Record<string, unknown[]> = {};
  const transport: Transport = {
    ready: Promise.resolve(),
    send(text) {
      const { id, method, params: p } = JSON.parse(text);
      calls.push(method);
      (params[method] ??= []).push(p);
      queueMicrotask(async () => {
        try {
          const handler = handlers[method];
          if (!handler) throw new Error(`${method} is not available yet`);
          const result = await handler(p);
          listener(JSON.stringify({ id, result }));
        } catch (e) {
          listener(JSON.stringify({ id, error: { message: (e as Error).message, user: e instanceof UserError } }));
        }
      });
    },
    onMessage(l) {
      listener = l;
    },
  };
  return { client: new BridgeClient(transport), calls, params, emit: (event: string, data: unknown) => listener(JSON.stringify({ event, data })) };
}

export const hello = (snapshot?: unknown) => () => ({ product: "Quorvel", version: "0.1.1", protocol: 1, host: "browser", snapshot });

/** Lets pending replies, effects and timers of zero length run. */
export async function settle(rounds = 5) {
  for (let i = 0; i < rounds; i++) await act(async () => new Promise((r) => setTimeout(r, 0)));
}

/** Waits out the app's start-up: the hello reply and the language's table (a module of its own). */
export async function started(container: Element) {
  const starting = () => container.querySelector("[data-testid=app]")?.getAttribute("data-state") === "starting";
  for (let i = 0; i < 200 && starting(); i++) await act(async () => new Promise((r) => setTimeout(r, 10)));
}

export interface Mounted {
  container: HTMLDivElement;
  root: Root;
  q(testId: string): Element | null;
  unmount(): void;
}

export async function mountApp(client: BridgeClient): Promise<Mounted> {
  // Screens load on first use; tests should not race the module loader.
  await preloadScreens();
  const container = document.createElement("div");
  document.body.appendChild(container);
  const root = createRoot(container);
  await act(async () => root.render(<App client={client} />));
  await started(container);
  await settle();
  return {
    container,
    root,
    q: (testId) => container.querySelector(`[data-testid="${testId}"]`),
    unmount() {
      act(() => root.unmount());
      container.remove();
    },
  };
}

export async function click(el: Element | null) {
  if (!el) throw new Error("nothing to click");
  await act(async () => (el as HTMLElement).click());
  await settle();
}

/** Types into a React-controlled input or text area. */
export async function type(el: Element | null, value: string) {
  if (!el) throw new Error("nothing to type into");
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  await act(async () => {
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

/** The texts of the open dialogs: title, message, button labels. */
export function dialogs(container: Element): string[][] {
  return [...container.querySelectorAll("[data-testid=modal]")].map((m) => [
    m.querySelector(".dialog-title")?.textContent ?? "",
    m.querySelector(".dialog-message")?.textContent ?? "",
    ...[...m.querySelectorAll("button")].map((b) => b.textContent ?? ""),
  ]);
}

/** Presses the dialog button with this label. */
export async function pressDialog(container: Element, label: string) {
  const button = [...container.querySelectorAll("[data-testid=modal] button")].find((b) => b.textContent === label);
  await click(button ?? null);
}
