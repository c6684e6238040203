// A small line-by-line regular-expression highlighter. It is not a parser:
// every rule finds its matches on a line, the earliest match wins and, at one
// position, the earlier rule. Its known oddities (a block comment never spans
// lines, `if(` reads as a call) are kept on purpose so code looks the same
// everywhere this system shows it.

export type TokenType =
  | "default"
  | "newline"
  | "comment"
  | "docstring"
  | "string"
  | "regex"
  | "number"
  | "decorator"
  | "function"
  | "method"
  | "property"
  | "import"
  | "controlFlow"
  | "keyword"
  | "type"
  | "modifier"
  | "boolean"
  | "comparison"
  | "logical"
  | "assignment"
  | "arithmetic"
  | "operator"
  | "bracket"
  | "punctuation";

export interface Token {
  text: string;
  type: TokenType;
  nestLevel?: number;
}

const CONTROL_FLOW = ["if", "else", "elif", "for", "while", "do", "switch", "case", "break", "continue", "return", "yield", "try", "catch", "finally", "throw", "with"];
const KEYWORDS = ["function", "const", "let", "var", "def", "class", "interface", "enum", "struct", "union", "namespace", "module"];
const TYPES = ["int", "string", "bool", "float", "double", "char", "void", "any", "unknown", "never", "object", "array", "number", "boolean"];
const MODIFIERS = ["public", "private", "protected", "static", "final", "abstract", "virtual", "override", "async", "await", "export", "default"];
const CONSTANTS = ["true", "false", "null", "undefined", "None", "True", "False", "nil"];
const IMPORTS = ["import", "from", "export", "require", "include", "using", "package"];

interface WordLists {
  keywords: string[];
  types: string[];
  modifiers: string[];
}

function wordLists(language: string): WordLists {
  const lists: WordLists = { keywords: [...KEYWORDS], types: [...TYPES], modifiers: [...MODIFIERS] };
  switch (language.toLowerCase()) {
    case "python":
    case "py":
      lists.keywords.push("def", "lambda", "pass", "global", "nonlocal", "as", "in", "is", "not", "and", "or");
      lists.types.push("str", "list", "dict", "tuple", "set");
      break;
    case "typescript":
    case "ts":
      lists.types.push("Record", "Partial", "Required", "Readonly", "Pick", "Omit");
      lists.keywords.push("type", "interface", "extends", "implements", "keyof", "typeof");
      break;
    case "java":
      lists.keywords.push("package", "extends", "implements", "super", "this");
      lists.modifiers.push("synchronized", "transient", "volatile", "native", "strictfp");
      break;
  }
  return lists;
}

const words = (list: string[]) => new RegExp(`\\b(?:${[...new Set(list)].join("|")})\\b`, "g");

interface Rule {
  type: TokenType;
  pattern: RegExp;
}

const rulesByLanguage = new Map<string, Rule[]>();

function rulesFor(language: string): Rule[] {
  const key = language.toLowerCase();
  const cached = rulesByLanguage.get(key);
  if (cached) return cached;
  const lists = wordLists(key);
  const rules: Rule[] = [
    { type: "comment", pattern: /\/\*.*?\*\//g },
    { type: "comment", pattern: /\/\/.*$/g },
    { type: "comment", pattern: /#.*$/g },
    { type: "docstring", pattern: /"""[\s\S]*?"""|'''[\s\S]*?'''/g },
    { type: "string", pattern: /r?"(?:[^"\\]|\\.)*"|r?'(?:[^'\\]|\\.)*'|r?`(?:[^`\\]|\\.)*`/g },
    { type: "regex", pattern: /\/(?:[^/\\\n]|\\.)+\/[gimuy]*/g },
    { type: "number", pattern: /\b(?:0x[0-9a-fA-F]+|0b[01]+|0o[0-7]+|\d+(?:\.\d+)?(?:[eE][+-]?\d+)?)\b/g },
    { type: "decorator", pattern: /@\w+/g },
    { type: "function", pattern: /(?<=\b(?:async\s+function|function|def)\s+)[A-Za-z_$][\w$]*/g },
    { type: "function", pattern: /\b[A-Za-z_$][\w$]*(?=\()/g },
    { type: "method", pattern: /(?<=\.)[A-Za-z_$][\w$]*(?=\()/g },
    { type: "property", pattern: /(?<=\.)[A-Za-z_$][\w$]*/g },
    { type: "import", pattern: words(IMPORTS) },
    { type: "controlFlow", pattern: words(CONTROL_FLOW) },
    { type: "keyword", pattern: words(lists.keywords) },
    { type: "type", pattern: words(lists.types) },
    { type: "modifier", pattern: words(lists.modifiers) },
    { type: "boolean", pattern: words(CONSTANTS) },
    { type: "comparison", pattern: /===|!==|==|!=|<=|>=|<|>/g },
    { type: "logical", pattern: /&&|\|\||!/g },
    { type: "assignment", pattern: /\+=|-=|\*=|\/=|%=|\|=|&=|\^=|=/g },
    { type: "arithmetic", pattern: /\*\*|[+\-*/%]/g },
    { type: "operator", pattern: /[?:]/g },
    { type: "bracket", pattern: /[()[\]{}]/g },
    { type: "punctuation", pattern: /[.,;]/g },
  ];
  rulesByLanguage.set(key, rules);
  return rules;
}

const OPENERS = "([{<";
const CLOSERS = ")]}>";

/** Depth of every bracket by its offset in the code, counted before any tokenising. */
export function bracketDepths(code: string): Map<number, number> {
  const depths = new Map<number, number>();
  const stack: string[] = [];
  for (let i = 0; i < code.length; i++) {
    const c = code[i]!;
    if (OPENERS.includes(c)) {
      stack.push(c);
      depths.set(i, stack.length);
    } else {
      const kind = CLOSERS.indexOf(c);
      if (kind < 0 || stack.length === 0) continue;
      const depth = stack.length;
      if (stack.pop() === OPENERS[kind]) depths.set(i, depth);
    }
  }
  return depths;
}

interface Match {
  start: number;
  end: number;
  type: TokenType;
  order: number;
}

export function highlight(code: string, language: string | null | undefined): Token[] {
  if (!language) return [{ text: code, type: "default" }];
  const rules = rulesFor(language);
  const depths = bracketDepths(code);
  const tokens: Token[] = [];
  let offset = 0;
  code.split("\n").forEach((line, index) => {
    if (index > 0) tokens.push({ text: "\n", type: "newline" });
    const matches: Match[] = [];
    rules.forEach((rule, order) => {
      rule.pattern.lastIndex = 0;
      for (const m of line.matchAll(rule.pattern)) {
        if (m[0].length > 0) matches.push({ start: m.index, end: m.index + m[0].length, type: rule.type, order });
      }
    });
    matches.sort((a, b) => a.start - b.start || a.order - b.order);
    let at = 0;
    for (const m of matches) {
      if (m.start < at) continue;
      if (m.start > at) tokens.push({ text: line.slice(at, m.start), type: "default" });
      const token: Token = { text: line.slice(m.start, m.end), type: m.type };
      if (m.type === "bracket") token.nestLevel = depths.get(offset + m.start) ?? 1;
      tokens.push(token);
      at = m.end;
    }
    if (at < line.length) tokens.push({ text: line.slice(at), type: "default" });
    offset += line.length + 1;
  });
  return tokens;
}

export type SyntaxColorKey =
  | "syntaxKeyword"
  | "syntaxString"
  | "syntaxNumber"
  | "syntaxFunction"
  | "syntaxComment"
  | "syntaxDefault"
  | "syntaxBracket1"
  | "syntaxBracket2"
  | "syntaxBracket3"
  | "syntaxBracket4"
  | "syntaxBracket5";

const KEYWORD_COLOURED = new Set<TokenType>(["keyword", "controlFlow", "type", "modifier", "assignment", "comparison", "logical", "decorator", "import"]);

export function tokenColorKey(token: Token): SyntaxColorKey {
  if (token.type === "bracket") return `syntaxBracket${((((token.nestLevel ?? 1) - 1) % 5) + 1) as 1 | 2 | 3 | 4 | 5}`;
  if (KEYWORD_COLOURED.has(token.type)) return "syntaxKeyword";
  if (token.type === "string" || token.type === "regex") return "syntaxString";
  if (token.type === "number" || token.type === "boolean") return "syntaxNumber";
  if (token.type === "function" || token.type === "method") return "syntaxFunction";
  if (token.type === "comment" || token.type === "docstring") return "syntaxComment";
  return "syntaxDefault";
}

export const isSemibold = (type: TokenType) => type === "keyword" || type === "controlFlow" || type === "type" || type === "function";
