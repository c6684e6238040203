// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it } from "vitest";
import { Modal, ModalProvider } from "./Modal";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const dialogs = () => document.querySelectorAll("[data-testid=modal]");
const button = (text: string) => [...document.querySelectorAll("button")].find((b) => b.textContent === text)!;

describe("Modal", () => {
  it("answers false and null when no host is mounted", async () => {
    await expect(Modal.confirm("Delete?")).resolves.toBe(false);
    await expect(Modal.prompt("Name?")).resolves.toBeNull();
  });

  it("shows alerts, confirms, prompts and custom views through its host", async () => {
    const container = document.createElement("div");
    document.body.appendChild(container);
    const root = createRoot(container);
    await act(async () => root.render(<ModalProvider>app</ModalProvider>));

    act(() => Modal.alert("Error", "Something broke"));
    expect(dialogs()).toHaveLength(1);
    expect(dialogs()[0].textContent).toContain("Something broke");
    await act(async () => button("OK").click());
    expect(dialogs()).toHaveLength(0);

    let answer: Promise<boolean> = Promise.resolve(false);
    act(() => void (answer = Modal.confirm("Archive Session", "Sure?", { confirmText: "Archive", destructive: true })));
    await act(async () => button("Archive").click());
    await expect(answer).resolves.toBe(true);

    let text: Promise<string | null> = Promise.resolve(null);
    act(() => void (text = Modal.prompt("Rename", undefined, { defaultValue: "old", confirmText: "Save" })));
    await act(async () => button("Save").click());
    await expect(text).resolves.toBe("old");

    let id = "";
    act(() => void (id = Modal.show(() => <p>custom</p>)));
    act(() => void Modal.show(() => <p>second</p>));
    expect(dialogs()).toHaveLength(2);
    act(() => Modal.hide(id));
    expect(dialogs()).toHaveLength(1);
    expect(dialogs()[0].textContent).toBe("second");
    act(() => Modal.hideAll());
    expect(dialogs()).toHaveLength(0);

    act(() => root.unmount());
    container.remove();
  });
});
