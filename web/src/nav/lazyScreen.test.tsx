// @vitest-environment jsdom
import { act, Suspense } from "react";
import { createRoot } from "react-dom/client";
import { expect, it } from "vitest";
import { ErrorBoundary } from "../app/ErrorBoundary";
import { settle } from "../testing/fakeCore";
import { lazyScreen } from "./routes";

it("a screen whose code failed to load is loaded again on the next render instead of failing for good", async () => {
  let attempts = 0;
  const Screen = lazyScreen(async () => {
    if (++attempts === 1) throw new Error("chunk missing");
    return { default: () => <p>loaded</p> };
  });
  const container = document.createElement("div");
  const root = createRoot(container);
  await act(async () =>
    root.render(
      <ErrorBoundary resetKey="/x">
        <Suspense fallback={null}>
          <Screen params={{}} query={new URLSearchParams()} />
        </Suspense>
      </ErrorBoundary>,
    ),
  );
  await settle();
  // React may retry the render on its own; otherwise the boundary offers it.
  const retry = container.querySelector<HTMLButtonElement>("[role=alert] button");
  if (retry) await act(async () => retry.click());
  await settle();
  expect(container.textContent).toBe("loaded");
  expect(attempts).toBe(2);
  await act(async () => root.unmount());
});
