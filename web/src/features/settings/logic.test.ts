import { describe, expect, it } from "vitest";
import type { Machine, VoiceLanguage } from "../../bridge/protocol";
import { countTap, filterVoiceLanguages, machineRow, nextAvatarStyle, parseChangelog, shownAvatarStyle, voiceLanguageFor, type TapCount } from "./logic";

const machine = (metadata: Record<string, unknown> | null, active = false) => ({ id: "m", active, metadata }) as unknown as Machine;
const status = (online: boolean) => (online ? "online" : "offline");

describe("machine rows", () => {
  it.each([
    [{ host: "box", displayName: "Work", platform: "linux" }, true, "Work", "box • linux • online"],
    [{ host: "box", displayName: "box", platform: "darwin" }, false, "box", "darwin • offline"],
    [{ host: "box" }, false, "box", "offline"],
    [{ displayName: "  ", host: "" }, true, "Unknown", "online"],
    [null, false, "Unknown", "offline"],
  ])("%j (active %s) reads %s / %s", (metadata, active, title, subtitle) => {
    expect(machineRow(machine(metadata, active), status)).toEqual({ title, subtitle });
  });
});

describe("avatar style", () => {
  it("counts anything outside the three as gradient and cycles on from there", () => {
    expect(["unknown", "", null, 3].map(shownAvatarStyle)).toEqual(["gradient", "gradient", "gradient", "gradient"]);
    expect(nextAvatarStyle("unknown")).toBe("brutalist");
    expect(nextAvatarStyle("pixelated")).toBe("gradient");
    expect(nextAvatarStyle("brutalist")).toBe("pixelated");
  });
});

describe("version taps", () => {
  const run = (times: number[]) => {
    let state: TapCount = { count: 0, last: 0 };
    const toggles: number[] = [];
    for (const at of times) {
      const { next, toggle } = countTap(state, at);
      state = next;
      if (toggle) toggles.push(at);
    }
    return toggles;
  };
  const every = (n: number, gap: number, from = 10_000) => Array.from({ length: n }, (_, i) => from + i * gap);

  it("toggles on the tenth tap within 2 s of each other, and starts over after a longer pause", () => {
    expect(run(every(9, 100))).toEqual([]);
    expect(run(every(10, 2000))).toEqual([10_000 + 9 * 2000]);
    expect(run([...every(9, 100), 10_000 + 8 * 100 + 2001])).toEqual([]);
    const afterPause = [...every(5, 100), ...every(10, 100, 20_000)];
    expect(run(afterPause)).toEqual([20_000 + 900]);
    expect(run(every(20, 100))).toEqual([10_900, 11_900]);
  });
});

describe("voice languages", () => {
  const list: VoiceLanguage[] = [
    { code: null, name: "Auto-detect", nativeName: "Auto-detect", region: null, displayName: "Auto-detect", serviceCode: null },
    { code: "es-ES", name: "Spanish", nativeName: "Español", region: "Spain", displayName: "Spanish (Español) - Spain", serviceCode: "es" },
    { code: "es-MX", name: "Spanish", nativeName: "Español", region: "Mexico", displayName: "Spanish (Español) - Mexico", serviceCode: "es" },
    { code: "ja-JP", name: "Japanese", nativeName: "日本語", region: null, displayName: "Japanese (日本語)", serviceCode: "ja" },
  ];
  const codes = (query: string) => filterVoiceLanguages(list, query).map((e) => e.code);

  it("matches name, native name, code and region without regard to case; the null code never breaks it", () => {
    expect(codes("")).toEqual([null, "es-ES", "es-MX", "ja-JP"]);
    expect(codes("MEX")).toEqual(["es-MX"]);
    expect(codes("spa")).toEqual(["es-ES", "es-MX"]);
    expect(codes("españ")).toEqual(["es-ES", "es-MX"]);
    expect(codes("ja-")).toEqual(["ja-JP"]);
    expect(codes("日本")).toEqual(["ja-JP"]);
    expect(codes("auto")).toEqual([null]);
    expect(codes("zzz")).toEqual([]);
  });

  it("shows auto-detect for null and unknown codes", () => {
    expect(voiceLanguageFor(list, "es-MX")?.code).toBe("es-MX");
    expect(voiceLanguageFor(list, null)?.code).toBeNull();
    expect(voiceLanguageFor(list, "xx-XX")?.code).toBeNull();
  });
});

describe("release notes", () => {
  const entry = (version: number) => ({ version, date: "2026-12-16", summary: "s", changes: ["a"], rawMarkdown: "" });
  it("keeps well-formed entries newest first and counts anything else as none", () => {
    const log = parseChangelog({ entries: [entry(1), { version: "2" }, entry(3)], latestVersion: 3 });
    expect(log.entries.map((e) => e.version)).toEqual([3, 1]);
    expect(log.latestVersion).toBe(3);
    for (const bad of [null, "x", {}, { entries: [] }, { entries: {}, latestVersion: 1 }, { entries: [], latestVersion: 1.5 }]) {
      expect(parseChangelog(bad)).toEqual({ entries: [], latestVersion: 0 });
    }
  });
});
