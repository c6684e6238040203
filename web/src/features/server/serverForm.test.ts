import { describe, expect, it } from "vitest";
import { customServerLabel, saveServer, type ServerSaveSteps } from "./serverForm";

function steps(over: Partial<ServerSaveSteps> = {}) {
  const log: string[] = [];
  const s: ServerSaveSteps = {
    validate: async () => ({ valid: true }),
    checkGreeting: async () => ({ ok: true }),
    confirm: async () => true,
    store: async (u) => void log.push(`store ${u}`),
    alertBlank: () => void log.push("alert blank"),
    setError: (m) => void log.push(`error ${m}`),
    setValidating: (v) => void log.push(`validating ${v}`),
    ...over,
  };
  return { s, log };
}

describe("server screen save", () => {
  it("refuses a blank field with the alert, without asking the core", async () => {
    let asked = false;
    const { s, log } = steps({ validate: async () => ((asked = true), { valid: true }) });
    expect(await saveServer("   ", s)).toBe("blank");
    expect(log).toEqual(["alert blank"]);
    expect(asked).toBe(false);
  });

  it("shows the validation message, or the fallback, as the error line and stops", async () => {
    const a = steps({ validate: async () => ({ valid: false, error: "Server URL must use HTTP or HTTPS protocol" }) });
    expect(await saveServer("ftp://x", a.s)).toBe("invalid");
    expect(a.log).toEqual(["error Server URL must use HTTP or HTTPS protocol"]);
    const b = steps({ validate: async () => ({ valid: false }) });
    await saveServer("x", b.s);
    expect(b.log).toEqual(["error Invalid format"]);
  });

  it.each([
    [{ ok: false, error: "Not a valid Quorvel Server" }, "Not a valid Quorvel Server"],
    [{ ok: false, error: "Server returned an error" }, "Server returned an error"],
    [{ ok: false, error: "Failed to connect to server" }, "Failed to connect to server"],
    [{ ok: false }, "Failed to connect to server"],
    ["throws", "Failed to connect to server"],
  ])("a greeting answer %o refuses the server with %j, validating around the check", async (answer, line) => {
    const { s, log } = steps({
      checkGreeting: async () => {
        if (answer === "throws") throw new Error("bridge closed");
        return answer as { ok: boolean; error?: string };
      },
    });
    expect(await saveServer("http://127.0.0.1:9", s)).toBe("refused");
    expect(log).toEqual(["validating true", "validating false", `error ${line}`]);
  });

  it("stores only after the confirmation", async () => {
    const declined = steps({ confirm: async () => false });
    expect(await saveServer("http://relay.test", declined.s)).toBe("declined");
    expect(declined.log).toEqual(["validating true", "validating false"]);
    const accepted = steps();
    expect(await saveServer("http://relay.test", accepted.s)).toBe("saved");
    expect(accepted.log.at(-1)).toBe("store http://relay.test");
  });

  it("labels a custom server host:port, or the host alone", () => {
    const c = (isCustom: boolean, port: number | null) => ({ url: "", defaultUrl: "", isCustom, info: { hostname: "relay.test", port, isCustom } });
    expect(customServerLabel(c(true, 3005))).toBe("relay.test:3005");
    expect(customServerLabel(c(true, null))).toBe("relay.test");
    expect(customServerLabel(c(false, 3005))).toBeNull();
  });
});
