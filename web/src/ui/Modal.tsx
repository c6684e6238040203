// The dialog service every screen uses. The host (ModalProvider) registers
// itself; without a host, confirm answers false and prompt null.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { t } from "../text";
import "./Modal.css";

export interface AlertButton {
  text: string;
  style?: "default" | "cancel" | "destructive";
  onPress?: () => void;
}

export interface ConfirmOptions {
  cancelText?: string;
  confirmText?: string;
  destructive?: boolean;
}

export interface PromptOptions extends ConfirmOptions {
  placeholder?: string;
  defaultValue?: string;
  inputType?: "text" | "secure-text" | "email-address" | "numeric";
}

type Render = (close: () => void) => ReactNode;

interface Entry {
  id: string;
  render: Render;
}

interface Host {
  open(entry: Entry): void;
  close(id: string): void;
  closeAll(): void;
}

let host: Host | null = null;
let nextId = 1;

function open(render: Render): string {
  const id = `modal-${nextId++}`;
  host?.open({ id, render });
  return id;
}

export const Modal = {
  alert(title: string, message?: string, buttons?: AlertButton[]): void {
    if (!host) return;
    const shown = buttons && buttons.length > 0 ? buttons : [{ text: t("common.ok") }];
    open((close) => (
      <Dialog title={title} message={message}>
        {shown.map((b, i) => (
          <button
            key={i}
            className={`dialog-button ${b.style === "destructive" ? "destructive" : ""} ${b.style === "cancel" ? "cancel" : ""}`}
            onClick={() => {
              close();
              b.onPress?.();
            }}
          >
            {b.text}
          </button>
        ))}
      </Dialog>
    ));
  },

  confirm(title: string, message?: string, options: ConfirmOptions = {}): Promise<boolean> {
    if (!host) return Promise.resolve(false);
    return new Promise((resolve) => {
      open((close) => (
        <Dialog title={title} message={message} onDismiss={() => (close(), resolve(false))}>
          <button className="dialog-button cancel" onClick={() => (close(), resolve(false))}>
            {options.cancelText ?? t("common.cancel")}
          </button>
          <button className={`dialog-button ${options.destructive ? "destructive" : "primary"}`} onClick={() => (close(), resolve(true))}>
            {options.confirmText ?? t("common.ok")}
          </button>
        </Dialog>
      ));
    });
  },

  prompt(title: string, message?: string, options: PromptOptions = {}): Promise<string | null> {
    if (!host) return Promise.resolve(null);
    return new Promise((resolve) => {
      open((close) => (
        <PromptDialog
          title={title}
          message={message}
          options={options}
          onDone={(value) => {
            close();
            resolve(value);
          }}
        />
      ));
    });
  },

  /** Shows a custom view; it gets a `close` function. Returns the dialog's id. */
  show(render: Render): string {
    return open(render);
  },

  hide(id: string): void {
    host?.close(id);
  },

  hideAll(): void {
    host?.closeAll();
  },
};

function Dialog({ title, message, children, onDismiss }: { title: string; message?: string; children: ReactNode; onDismiss?: () => void }) {
  useEffect(() => {
    if (!onDismiss) return;
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && onDismiss();
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onDismiss]);
  return (
    <div className="dialog" role="alertdialog" aria-label={title}>
      <div className="dialog-title">{title}</div>
      {message && <div className="dialog-message">{message}</div>}
      <div className="dialog-buttons">{children}</div>
    </div>
  );
}

function PromptDialog({ title, message, options, onDone }: { title: string; message?: string; options: PromptOptions; onDone: (v: string | null) => void }) {
  const [value, setValue] = useState(options.defaultValue ?? "");
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);
  const type = options.inputType === "secure-text" ? "password" : options.inputType === "numeric" ? "number" : options.inputType === "email-address" ? "email" : "text";
  return (
    <Dialog title={title} message={message} onDismiss={() => onDone(null)}>
      <form
        className="dialog-form"
        onSubmit={(e) => {
          e.preventDefault();
          onDone(value);
        }}
      >
        <input ref={input} className="dialog-input" type={type} value={value} placeholder={options.placeholder} onChange={(e) => setValue(e.target.value)} />
        <div className="dialog-buttons">
          <button type="button" className="dialog-button cancel" onClick={() => onDone(null)}>
            {options.cancelText ?? t("common.cancel")}
          </button>
          <button type="submit" className={`dialog-button ${options.destructive ? "destructive" : "primary"}`}>
            {options.confirmText ?? t("common.ok")}
          </button>
        </div>
      </form>
    </Dialog>
  );
}

/** Hosts the dialogs; one per page, around the screens. */
export function ModalProvider({ children }: { children: ReactNode }) {
  const [entries, setEntries] = useState<Entry[]>([]);
  useEffect(() => {
    host = {
      open: (entry) => setEntries((list) => [...list, entry]),
      close: (id) => setEntries((list) => list.filter((e) => e.id !== id)),
      closeAll: () => setEntries([]),
    };
    return () => {
      host = null;
    };
  }, []);
  return (
    <>
      {children}
      {entries.map((entry) => (
        <div key={entry.id} className="modal-backdrop" data-testid="modal">
          {entry.render(() => Modal.hide(entry.id))}
        </div>
      ))}
    </>
  );
}
