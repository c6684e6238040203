import { describe, expect, it } from "vitest";
import { copyName, isSecret, joinValue, receivedText, splitValue } from "./envVars";

describe("variable values", () => {
  it.each([
    ["${NAME:-fallback}", { useRemote: true, remoteName: "NAME", defaultValue: "fallback" }],
    ["${NAME}", { useRemote: true, remoteName: "NAME", defaultValue: "" }],
    ["plain", { useRemote: false, remoteName: "", defaultValue: "plain" }],
    ["${lower}", { useRemote: false, remoteName: "", defaultValue: "${lower}" }],
  ])("%s splits and joins back", (value, split) => {
    expect(splitValue(value)).toEqual(split);
    expect(joinValue(split)).toBe(value);
  });

  it("drops the template when the remote name is blank", () => {
    expect(joinValue({ useRemote: true, remoteName: "  ", defaultValue: "x" })).toBe("x");
  });

  it("names copies with the smallest free number", () => {
    expect(copyName("TOKEN_COPY1", ["TOKEN", "TOKEN_COPY1"])).toBe("TOKEN_COPY2");
    expect(copyName("A", ["A", "A_COPY2"])).toBe("A_COPY1");
  });

  it("tells secrets by documentation or marker and never shows them", () => {
    const doc = { description: "", setupGuideUrl: "", variables: [{ name: "SERVICE_PASS", expectedValue: "", description: "", isSecret: true }] };
    expect(isSecret({ name: "X", value: "${SERVICE_PASS}" }, doc)).toBe(true);
    expect(isSecret({ name: "my_api_key", value: "v" }, null)).toBe(true);
    expect(isSecret({ name: "MODEL", value: "${MY_AUTH}" }, null)).toBe(true);
    expect(isSecret({ name: "MODEL", value: "m" }, null)).toBe(false);

    expect(receivedText({ name: "T", value: "sk-live" }, true, undefined)).toBe("***hidden***");
    expect(receivedText({ name: "T", value: "${REMOTE:-sk-live}" }, true, "remote-secret")).toBe("${REMOTE:-***} - hidden for security");
    expect(receivedText({ name: "M", value: "${REMOTE:-d}" }, false, "machine")).toBe("machine");
    expect(receivedText({ name: "M", value: "${REMOTE:-d}" }, false, null)).toBe("d");
    expect(receivedText({ name: "M", value: "" }, false, undefined)).toBe("(empty)");
  });
});
