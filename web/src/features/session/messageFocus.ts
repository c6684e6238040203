// The message to bring into view when its session screen next shows it (a search
// result leads there). Read once: the screen clears it when it has scrolled.
export interface MessageTarget {
  sessionId: string;
  messageId: string;
}

let target: MessageTarget | null = null;
const listeners = new Set<() => void>();

export const messageFocus = {
  get: () => target,
  set(next: MessageTarget | null) {
    target = next;
    for (const l of [...listeners]) l();
  },
  subscribe(listener: () => void) {
    listeners.add(listener);
    return () => void listeners.delete(listener);
  },
};
