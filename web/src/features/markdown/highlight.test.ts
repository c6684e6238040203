import { describe, expect, it } from "vitest";
import { bracketDepths, highlight, tokenColorKey, type Token, type TokenType } from "./highlight";

// Plain gaps are compared without their surrounding spaces.
const pairs = (tokens: Token[]) =>
  tokens
    .map((t) => (t.type === "default" ? { ...t, text: t.text.trim() } : t))
    .filter((t) => t.text !== "")
    .map((t) => [t.text, t.type]);

describe("highlight", () => {
  it("leaves code without a language as one plain token", () => {
    expect(highlight("if (a) { b }\nc", null)).toEqual([{ text: "if (a) { b }\nc", type: "default" }]);
  });

  it.each<[string, string, [string, TokenType][]]>([
    // the comment starts first, so the quotes inside it are no string
    ["js", "// a 'b' c", [["// a 'b' c", "comment"]]],
    // an identifier before "(" is taken as a call before the control-flow list
    ["js", "if(x)", [["if", "function"], ["(", "bracket"], ["x", "default"], [")", "bracket"]]],
    ["js", "if (x) return", [["if", "controlFlow"], ["(", "bracket"], ["x", "default"], [")", "bracket"], ["return", "controlFlow"]]],
    ["js", "export const n = 0x1F;", [["export", "import"], ["const", "keyword"], ["n", "default"], ["=", "assignment"], ["0x1F", "number"], [";", "punctuation"]]],
    ["js", 'x += "a\\"b" /* c */ 1.5e3', [["x", "default"], ["+=", "assignment"], ['"a\\"b"', "string"], ["/* c */", "comment"], ["1.5e3", "number"]]],
    ["js", "async function go() {}", [["async", "modifier"], ["function", "keyword"], ["go", "function"], ["(", "bracket"], [")", "bracket"], ["{", "bracket"], ["}", "bracket"]]],
    ["js", "a.b.c(d)", [["a", "default"], [".", "punctuation"], ["b", "property"], [".", "punctuation"], ["c", "function"], ["(", "bracket"], ["d", "default"], [")", "bracket"]]],
    ["js", "a === b && !c ? d : null", [["a", "default"], ["===", "comparison"], ["b", "default"], ["&&", "logical"], ["!", "logical"], ["c", "default"], ["?", "operator"], ["d", "default"], [":", "operator"], ["null", "boolean"]]],
    ["js", "s.replace(/a+/g, x ** 2)", [["s", "default"], [".", "punctuation"], ["replace", "function"], ["(", "bracket"], ["/a+/g", "regex"], [",", "punctuation"], ["x", "default"], ["**", "arithmetic"], ["2", "number"], [")", "bracket"]]],
    ["py", "@cache\ndef f(s: str) -> None:", [["@cache", "decorator"], ["\n", "newline"], ["def", "keyword"], ["f", "function"], ["(", "bracket"], ["s", "default"], [":", "operator"], ["str", "type"], [")", "bracket"], ["-", "arithmetic"], [">", "comparison"], ["None", "boolean"], [":", "operator"]]],
    ["Python", "x = r'\\d' # note", [["x", "default"], ["=", "assignment"], ["r'\\d'", "string"], ["# note", "comment"]]],
    ["python", 'x = """doc"""', [["x", "default"], ["=", "assignment"], ['"""doc"""', "docstring"]]],
    ["ts", "type A = Partial<B>", [["type", "keyword"], ["A", "default"], ["=", "assignment"], ["Partial", "type"], ["<", "comparison"], ["B", "default"], [">", "comparison"]]],
    ["js", "type A = Partial", [["type A", "default"], ["=", "assignment"], ["Partial", "default"]]],
    ["java", "public synchronized void run", [["public", "modifier"], ["synchronized", "modifier"], ["void", "type"], ["run", "default"]]],
    // "ifx" is a word of its own, not the keyword "if"
    ["js", "ifx", [["ifx", "default"]]],
  ])("%s: %j", (language, code, expected) => {
    expect(pairs(highlight(code, language))).toEqual(expected);
  });

  it("reproduces the code exactly", () => {
    const code = "function a(b) {\n  return [b, 'x', `y`]; // z\n}\n";
    expect(highlight(code, "js").map((t) => t.text).join("")).toBe(code);
  });

  it("gives brackets their depth over the whole code", () => {
    const code = "f(a[0], {\n  k: (1)\n})";
    const brackets = highlight(code, "js").filter((t) => t.type === "bracket").map((t) => `${t.text}${t.nestLevel}`);
    expect(brackets).toEqual(["(1", "[2", "]2", "{2", "(3", ")3", "}2", ")1"]);
    // "<" counts as an opener, a closer of the wrong kind takes no depth
    expect([...bracketDepths("a < (b]")]).toEqual([[2, 1], [4, 2]]);
    expect(highlight(")", "js")[0]).toEqual({ text: ")", type: "bracket", nestLevel: 1 });
  });

  it.each<[Token, string]>([
    [{ text: "(", type: "bracket", nestLevel: 1 }, "syntaxBracket1"],
    [{ text: "(", type: "bracket", nestLevel: 5 }, "syntaxBracket5"],
    [{ text: "(", type: "bracket", nestLevel: 6 }, "syntaxBracket1"],
    [{ text: "if", type: "controlFlow" }, "syntaxKeyword"],
    [{ text: "=", type: "assignment" }, "syntaxKeyword"],
    [{ text: "/a/", type: "regex" }, "syntaxString"],
    [{ text: "true", type: "boolean" }, "syntaxNumber"],
    [{ text: "f", type: "method" }, "syntaxFunction"],
    [{ text: '"""', type: "docstring" }, "syntaxComment"],
    [{ text: "+", type: "arithmetic" }, "syntaxDefault"],
  ])("colours %j with %s", (token, key) => {
    expect(tokenColorKey(token)).toBe(key);
  });
});
