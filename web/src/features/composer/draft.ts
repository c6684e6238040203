// When a typed text is kept as the session's draft: at once when it becomes
// or stops being blank (so an emptied field never comes back after a crash),
// after a quiet spell otherwise, and at once when the screen goes away.

export const DRAFT_SAVE_DELAY_MS = 2000;

const isBlank = (text: string) => text.trim() === "";

export class DraftSaver {
  private timer: ReturnType<typeof setTimeout> | undefined;
  private pending: string | null = null;

  constructor(
    private lastSaved: string,
    private readonly save: (text: string) => void,
    private readonly delayMs = DRAFT_SAVE_DELAY_MS,
  ) {}

  changed(text: string): void {
    this.cancel();
    if (text === this.lastSaved) return;
    const blankNow = isBlank(text);
    const blankBefore = isBlank(this.lastSaved);
    if (blankNow && blankBefore) return;
    if (blankNow !== blankBefore) {
      this.write(text);
      return;
    }
    this.pending = text;
    this.timer = setTimeout(() => this.flush(), this.delayMs);
  }

  /** Writes a change still waiting for its quiet spell. */
  flush(): void {
    const text = this.pending;
    this.cancel();
    if (text !== null) this.write(text);
  }

  /** The field was filled from the stored draft: that text is what is saved. */
  restored(text: string): void {
    this.cancel();
    this.lastSaved = text;
  }

  /** The draft is gone (the text was sent): nothing waiting may bring it back. */
  cleared(): void {
    this.cancel();
    this.write("");
  }

  private cancel(): void {
    clearTimeout(this.timer);
    this.timer = undefined;
    this.pending = null;
  }

  private write(text: string): void {
    this.lastSaved = text;
    this.save(text);
  }
}
