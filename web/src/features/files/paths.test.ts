import { describe, expect, it } from "vitest";
import { findRoute } from "../../app/routes";
import { decodePathParam, encodePathParam, isKnownBinaryPath, languageOf } from "./paths";
import { fileRoute, filesRoute } from "./routes";

/** What the file screen receives for a route: the query as the navigator parses it. */
function paramOf(route: string): string {
  return new URLSearchParams(route.split("?")[1]).get("path") ?? "";
}

describe("the file route's path", () => {
  it.each([
    // base64 with "+", "/" and "=" in it
    ["données/ü>?.md", "ZG9ubsOpZXMvw7w+Py5tZA=="],
    ["日本語/ファイル.md", "5pel5pys6KqeL+ODleOCoeOCpOODqy5tZA=="],
    ["é?>~.txt", "w6k/Pn4udHh0"],
    ["--output=x", null],
    ["dir with space/a&b=c#d%20.txt", null],
  ])("%s survives the URL and comes back", (path, base64) => {
    const route = fileRoute("s 1/x", path);
    if (base64) expect(encodePathParam(path)).toBe(base64);
    expect(route.startsWith("/session/s%201%2Fx/file?path=")).toBe(true);
    expect(findRoute(route.split("?")[0])?.route.pattern).toBe("session/[id]/file");
    expect(decodePathParam(paramOf(route))).toBe(path);
  });

  it("reads a bare '+' turned into a space as '+', and anything that is not base64 of UTF-8 as the path itself", () => {
    expect(decodePathParam(new URLSearchParams("path=ZG9ubsOpZXMvw7w+Py5tZA==").get("path")!)).toBe("données/ü>?.md");
    for (const raw of ["src/main.ts", "README.md", "abc", "", "//8=", "a b"]) expect(decodePathParam(raw)).toBe(raw);
  });

  it("names the files screen of a session", () => {
    expect(filesRoute("abc")).toBe("/session/abc/files");
    expect(findRoute(filesRoute("abc"))?.route.pattern).toBe("session/[id]/files");
  });
});

describe("what a path tells", () => {
  it.each([
    ["logo.PNG", true],
    ["a/b/archive.tar.gz", true],
    ["fonts/x.woff2", true],
    ["data.sqlite3", true],
    ["png", false],
    ["src/png.ts", false],
    [".png/readme", false],
    ["notes.txt", false],
  ])("%s is binary by name: %s", (path, binary) => expect(isKnownBinaryPath(path)).toBe(binary));

  it.each([
    ["a.tsx", "typescript"],
    ["lib/x.RS", "rust"],
    ["y.cc", "cpp"],
    ["Makefile", null],
    ["q.unknown", null],
  ])("%s is highlighted as %s", (path, language) => expect(languageOf(path)).toBe(language));
});
