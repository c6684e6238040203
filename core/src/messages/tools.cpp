/*
 * Turns a tool call (its name, JSON input and sometimes its result) into what the UI shows for it:
 * a title, subtitle, description and status text, an icon and a few display flags. A catalogue of
 * known tools is built once on first use and maps each exact tool name to a `ToolDefinition` whose
 * rules are closures over the call and a `ToolContext` (working directory, sub-agent children).
 * `describeTool` looks the name up, runs every rule and gathers the answers in a
 * `ToolPresentation`, whose `toJson` is the wire form. The readers in the anonymous namespace
 * return null or nothing on any shape they do not expect, so a rule meets odd input by falling
 * back to a keyed default text. Texts are either fixed strings or translation keys with parameters
 * (`UiText`). Path helpers shorten paths against the working directory or expand a leading `~`.
 */
#include "messages/tools.hpp"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace quorvel::messages::tools {

namespace s = quorvel::schema;

// The two shapes tell the UI whether to show the text as it stands or to translate `key` with
// `params`; `isFixed` picks the shape.
json::value UiText::toJson() const {
    if (isFixed()) return json::object{{"text", text}};
    return json::object{{"key", key}, {"params", params}};
}

std::string_view iconName(Icon icon) {
    switch (icon) {
        case Icon::Rocket: return "rocket";
        case Icon::Terminal: return "terminal";
        case Icon::Search: return "search";
        case Icon::Eye: return "eye";
        case Icon::FileDiff: return "file-diff";
        case Icon::Exit: return "exit-outline";
        case Icon::Globe: return "globe-outline";
        case Icon::Bulb: return "bulb-outline";
        case Icon::LightBulb: return "light-bulb";
        case Icon::HelpCircle: return "help-circle-outline";
    }
    // Reached only for a value outside the enumerators (for example an integer cast to `Icon`),
    // which then shows as the terminal icon.
    return "terminal";
}

namespace {

// Going through `unsigned char` matters because UTF-8 bytes above 0x7F are negative as plain
// `char`, and passing a negative value to `tolower`/`toupper` is undefined behaviour.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// A byte-by-byte case-insensitive prefix test; `resolvePath` uses it so that a path differing from
// the working directory only in letter case still counts as inside it.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(s[i]) != lower(prefix[i])) return false;
    return true;
}

// Length of the UTF-8 sequence starting at `i`; 1 for a byte that does not start a valid one.
std::size_t charLength(std::string_view s, std::size_t i) {
    // Only the lead byte is read here.
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and
    // 11110xxx is 4; a continuation byte or 0xF8 and above counts as 1. For example 0xE2 >> 4 is
    // 0xE, so 3 bytes.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the string counts as its lead byte alone, so the caller
    // advances one byte and never reads past the end.
    if (i + n > s.size()) return 1;
    // Every following byte must look like 10xxxxxx; one that does not makes the lead byte a stray
    // single byte.
    for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
    return n;
}

// ---- readers over a call's input (any JSON) ----

const json::object* obj(const json::value* v) { return v && v->is_object() ? &v->get_object() : nullptr; }
// Like `obj`, null unless the value is of that kind; this lets chains such as
// `get(first(get(...)))` run over any input, with null flowing through to the end.
const json::array* arr(const json::value* v) { return v && v->is_array() ? &v->get_array() : nullptr; }

// Null for a missing value, a non-object or a missing key.
const json::value* get(const json::value* v, std::string_view key) {
    const json::object* o = obj(v);
    return o ? o->if_contains(key) : nullptr;
}
// Reads from the call's input; a call without input behaves like a null value.
const json::value* get(const ToolCall& t, std::string_view key) { return get(t.input ? &*t.input : nullptr, key); }

// The first element, or null for an empty array or a non-array.
const json::value* first(const json::value* v) {
    const json::array* a = arr(v);
    return a && !a->empty() ? &a->front() : nullptr;
}

// Only JSON strings count: a number or object under the key gives nothing, not its serialised
// form.
std::optional<std::string> str(const json::value* v) {
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}
// An empty string is treated as absent.
std::optional<std::string> nonEmpty(const json::value* v) {
    auto s = str(v);
    return s && !s->empty() ? s : std::nullopt;
}

// True for an empty string as well, since `all_of` over an empty range is true.
bool blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

// The text after the last '/'; when that text is empty (a trailing slash) the whole path is
// returned. "src/a.cpp" gives "a.cpp", "dir/" gives "dir/". Backslashes are not separators here.
std::string baseName(std::string_view path) {
    auto slash = path.rfind('/');
    std::string_view tail = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return std::string(tail.empty() ? path : tail);
}

// A command run through a login shell shows the script alone.
std::string shellCommand(const json::array& list) {
    // Non-string elements show as their serialised JSON.
    auto at = [&](std::size_t i) { return list[i].is_string() ? std::string(list[i].get_string()) : json::serialize(list[i]); };
    // ["bash", "-lc", "npm test"] shows "npm test"; only these four shell spellings followed by
    // exactly "-lc" are recognised, and elements past the third are dropped.
    if (list.size() >= 3) {
        std::string shell = at(0);
        if ((shell == "bash" || shell == "/bin/bash" || shell == "zsh" || shell == "/bin/zsh") && at(1) == "-lc") return at(2);
    }
    std::string out;
    // Otherwise all elements joined by single spaces: ["ls", "-la"] gives "ls -la".
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? " " : "") + at(i);
    return out;
}

// Finds the first "+++ " line of a unified diff (the new-file side), drops a "b/" prefix and
// returns the base name: "+++ b/src/main.cpp" gives "main.cpp". Nothing when the value is not a
// string or has no such line.
std::optional<std::string> diffFileName(const json::value* diff) {
    auto text = str(diff);
    if (!text) return std::nullopt;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (line.starts_with("+++ ")) {
            line.remove_prefix(4);
            if (line.starts_with("b/")) line.remove_prefix(2);
            return baseName(line);
        }
        // A last line without a newline ends the scan.
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return std::nullopt;
}

std::optional<std::string> urlHost(const json::value* v) {
    auto text = str(v);
    if (!text) return std::nullopt;
    auto u = boost::urls::parse_uri(*text);
    if (!u) return std::nullopt;
    std::string host = u->host();
    std::transform(host.begin(), host.end(), host.begin(), lower);
    return host;
}

// Short builders for the two kinds of `UiText`, used throughout the table.
UiText key(std::string k, json::object params = {}) { return UiText::i18n(std::move(k), std::move(params)); }
UiText fixed(std::string t) { return UiText::fixed(std::move(t)); }
std::string count(std::size_t n) { return std::to_string(n); }

// A rule that ignores the call and always gives the same text.
TextRule constant(UiText text) {
    return [text](const ToolCall&, const ToolContext&) { return std::optional<UiText>(text); };
}
FlagRule always(bool v) {
    return [v](const ToolCall&, const ToolContext&) { return v; };
}

// Title from an input path field, shown relative to the working directory.
TextRule pathTitle(std::string field, std::string fallbackKey) {
    // Field names are captured by copy so the rule outlives its arguments. A missing or non-string
    // field gives the fallback key; a string goes through `resolvePath`.
    return [field, fallbackKey](const ToolCall& t, const ToolContext& c) {
        if (auto p = str(get(t, field))) return std::optional<UiText>(fixed(resolvePath(*p, c.workingDir)));
        return std::optional<UiText>(key(fallbackKey));
    };
}

// Title: the input field as it stands when it is a string, else a fixed key.
TextRule fieldTitle(std::string field, std::string fallbackKey) {
    // The field's string is shown untouched and untruncated.
    return [field, fallbackKey](const ToolCall& t, const ToolContext&) {
        if (auto v = str(get(t, field))) return std::optional<UiText>(fixed(*v));
        return std::optional<UiText>(key(fallbackKey));
    };
}

// Description: a keyed template over the (truncated) input field, else a fixed key.
TextRule fieldDescription(std::string field, std::string templateKey, std::string param, std::size_t limit,
                          std::string fallbackKey) {
    // `limit` is in characters as counted by `truncateText`; `SIZE_MAX` means no truncation.
    return [=](const ToolCall& t, const ToolContext&) {
        if (auto v = str(get(t, field))) return std::optional<UiText>(key(templateKey, {{param, truncateText(*v, limit)}}));
        return std::optional<UiText>(key(fallbackKey));
    };
}

// Serves as both title and description for the reasoning tools; an empty or missing "title" falls
// back to the generic name.
std::optional<UiText> reasoningTitle(const ToolCall& t, const ToolContext&) {
    if (auto title = nonEmpty(get(t, "title"))) return fixed(*title);
    return key("tools.names.reasoning");
}

// "changes" is an object keyed by path, and Boost.JSON objects keep insertion order, so the first
// key is the first file given. With {"a/x.ts", "b/y.ts", "c.ts"} this gives file "x.ts" and count
// "2", the number of other files.
std::optional<UiText> patchSubtitle(const ToolCall& t, const ToolContext&) {
    const json::object* changes = obj(get(t, "changes"));
    if (!changes || changes->empty()) return std::nullopt;
    std::string file = baseName(changes->begin()->key());
    if (changes->size() == 1) return fixed(file);
    return key("tools.desc.modifyingMultipleFiles", {{"file", file}, {"count", count(changes->size() - 1)}});
}

// One file names it, several give the total count (3 for the example above), and none or a missing
// object gives the generic apply-changes name.
std::optional<UiText> patchDescription(const ToolCall& t, const ToolContext&) {
    const json::object* changes = obj(get(t, "changes"));
    if (changes && changes->size() == 1) return key("tools.desc.modifyingFile", {{"file", baseName(changes->begin()->key())}});
    if (changes && changes->size() > 1) return key("tools.desc.modifyingFiles", {{"count", count(changes->size())}});
    return key("tools.names.applyChanges");
}

// Several parsed commands are shown generically, so the callers only specialise a single one.
const json::array* singleParsedCommand(const ToolCall& t) {
    const json::array* parsed = arr(get(t, "parsed_cmd"));
    return parsed && parsed->size() == 1 ? parsed : nullptr;
}

// ---- input and result shapes checked by the views ----

s::Schema todoItem(bool idRequired) {
    // Items need content and a status from the three listed values; `idRequired` is true for
    // result items and false for input items.
    return s::object({s::required("content", s::string()),
                      s::required("status", s::enumOf({"pending", "in_progress", "completed"})),
                      s::optional("priority", s::enumOf({"high", "medium", "low"})),
                      idRequired ? s::required("id", s::string()) : s::optional("id", s::string())},
                     s::Extra::Keep);
}

// Every field is optional, so a partial edit input still matches.
s::Schema editShape() {
    return s::object({s::optional("file_path", s::string()), s::optional("old_string", s::string()),
                      s::optional("new_string", s::string()), s::optional("replace_all", s::boolean())},
                     s::Extra::Keep);
}

// A separate struct so that `entry` can take designated initialisers such as {.noStatus = true}.
struct Flags {
    bool hideDefaultError = false;
    bool noStatus = false;
    bool isMutable = false;
};

// An entry with the members every row of the table has.
ToolDefinition entry(TextRule title, Icon icon, FlagRule minimal, Flags flags = {}) {
    // Fields not set here (`hidden`, the other rules and the input/result shapes) keep their
    // defaults.
    ToolDefinition d;
    d.title = std::move(title);
    d.icon = icon;
    d.minimal = std::move(minimal);
    d.hideDefaultError = flags.hideDefaultError;
    d.noStatus = flags.noStatus;
    d.isMutable = flags.isMutable;
    return d;
}

// Keys are exact, case-sensitive tool names ("Read" and "read" are different entries);
// `std::less<>` lets lookups use a string_view. Entries are written with `operator[]`, so a later
// assignment of a name replaces an earlier one.
std::map<std::string, ToolDefinition, std::less<>> buildCatalogue() {
    std::map<std::string, ToolDefinition, std::less<>> t;

    {
        ToolDefinition d;
        // The title comes from the input's "description", not from `ToolCall::description`.
        d.title = [](const ToolCall& c, const ToolContext&) {
            if (auto desc = nonEmpty(get(c, "description"))) return std::optional<UiText>(fixed(*desc));
            return std::optional<UiText>(key("tools.names.task"));
        };
        d.icon = Icon::Rocket;
        // Minimal when there is no children list, or when none of the children is a tool call, so
        // a sub-agent that only wrote text collapses.
        d.minimal = [](const ToolCall&, const ToolContext& c) {
            if (!c.children) return true;
            return std::none_of(c.children->begin(), c.children->end(),
                                [](const auto& m) { return m && m->kind == Message::Kind::ToolCall && m->tool; });
        };
        d.isMutable = true;
        t["Task"] = d;
    }
    {
        ToolDefinition d;
        // Unlike Task, this title reads `ToolCall::description`, not the input.
        d.title = [](const ToolCall& c, const ToolContext&) {
            if (c.description && !c.description->empty()) return std::optional<UiText>(fixed(*c.description));
            return std::optional<UiText>(key("tools.names.terminal"));
        };
        d.icon = Icon::Terminal;
        d.minimal = always(true);
        d.hideDefaultError = true;
        d.isMutable = true;
        d.input = s::object({s::required("command", s::string()), s::optional("timeout", s::number())});
        d.result = s::object({s::optional("stdout", s::string()), s::optional("stderr", s::string())}, s::Extra::Keep);
        d.extractSubtitle = [](const ToolCall& c, const ToolContext&) -> std::optional<UiText> {
            if (auto cmd = str(get(c, "command"))) return fixed(*cmd);
            return std::nullopt;
        };
        // Known first words show alone; any other command shows truncated to 20 characters. "git
        // status" gives "git"; "cargo build --release --all" gives "cargo build --releas...".
        d.extractDescription = [](const ToolCall& c, const ToolContext&) -> std::optional<UiText> {
            auto cmd = str(get(c, "command"));
            if (!cmd) return key("tools.names.terminal");
            // With no space `find` gives npos, and `substr` then takes the whole command.
            std::string word = cmd->substr(0, cmd->find(' '));
            static const char* const kKnown[] = {"cd", "ls", "pwd", "mkdir", "rm", "cp", "mv", "npm", "yarn", "git"};
            bool known = std::any_of(std::begin(kKnown), std::end(kKnown), [&](const char* k) { return word == k; });
            return key("tools.desc.terminalCmd", {{"cmd", known ? word : truncateText(*cmd, 20)}});
        };
        t["Bash"] = d;
    }
    {
        ToolDefinition d = entry(fieldTitle("pattern", "tools.names.searchFiles"), Icon::Search, always(true));
        d.extractDescription = fieldDescription("pattern", "tools.desc.searchPattern", "pattern", SIZE_MAX, "tools.names.search");
        t["Glob"] = d;
    }
    {
        // These texts are fixed English, not keys; the title shows the pattern in full while the
        // description cuts it at 20 characters.
        ToolDefinition d;
        d.title = [](const ToolCall& c, const ToolContext&) {
            if (auto p = str(get(c, "pattern"))) return std::optional<UiText>(fixed("grep(pattern: " + *p + ")"));
            return std::optional<UiText>(fixed("Search Content"));
        };
        d.icon = Icon::Eye;
        d.minimal = always(true);
        d.extractDescription = [](const ToolCall& c, const ToolContext&) -> std::optional<UiText> {
            if (auto p = str(get(c, "pattern"))) return fixed("Search(pattern: " + truncateText(*p, 20) + ")");
            return fixed("Search");
        };
        t["Grep"] = d;
    }
    {
        ToolDefinition d;
        d.title = pathTitle("path", "tools.names.listFiles");
        d.icon = Icon::Search;
        d.minimal = always(true);
        // At the working directory itself `resolvePath` gives "<root>", whose base name is again
        // "<root>".
        d.extractDescription = [](const ToolCall& c, const ToolContext& ctx) -> std::optional<UiText> {
            if (auto p = str(get(c, "path")))
                return key("tools.desc.searchPath", {{"basename", baseName(resolvePath(*p, ctx.workingDir))}});
            return key("tools.names.search");
        };
        t["LS"] = d;
    }
    {
        // Registered under two spellings with one definition; with no minimal rule, the
        // presentation's `minimal` stays unset.
        ToolDefinition d;
        d.title = constant(key("tools.names.planProposal"));
        d.icon = Icon::Exit;
        d.input = s::object({s::optional("plan", s::string())}, s::Extra::Keep);
        t["ExitPlanMode"] = d;
        t["exit_plan_mode"] = d;
    }
    {
        // The two Read variants differ only in which source wins: "Read" prefers "file_path",
        // "read" prefers the first "locations" entry's "path".
        auto readTitle = [](bool locationsFirst) -> TextRule {
            return [locationsFirst](const ToolCall& c, const ToolContext& ctx) -> std::optional<UiText> {
                auto filePath = str(get(c, "file_path"));
                auto location = str(get(first(get(c, "locations")), "path"));
                auto chosen = locationsFirst ? (location ? location : filePath) : (filePath ? filePath : location);
                if (chosen) return fixed(resolvePath(*chosen, ctx.workingDir));
                return key("tools.names.readFile");
            };
        };
        ToolDefinition d;
        d.icon = Icon::Eye;
        d.minimal = always(true);
        d.title = readTitle(false);
        t["Read"] = d;
        d.title = readTitle(true);
        t["read"] = d;
    }
    {
        // No minimal rule, so `minimal` stays unset for edits.
        ToolDefinition d;
        d.title = pathTitle("file_path", "tools.names.editFile");
        d.icon = Icon::FileDiff;
        d.isMutable = true;
        d.input = editShape();
        t["Edit"] = d;
    }
    {
        ToolDefinition d;
        d.icon = Icon::FileDiff;
        d.isMutable = true;
        // The same text at two thresholds: the status shows an edit count from one edit up, the
        // title only from two. One edit gives a plain path title and a count-1 status; no "edits"
        // array gives the plain path in both; no "file_path" leaves the status absent and the
        // title on its fallback.
        auto editsText = [](std::size_t threshold) -> TextRule {
            return [threshold](const ToolCall& c, const ToolContext& ctx) -> std::optional<UiText> {
                auto p = str(get(c, "file_path"));
                if (!p) return std::nullopt;
                std::string path = resolvePath(*p, ctx.workingDir);
                const json::array* edits = arr(get(c, "edits"));
                std::size_t n = edits ? edits->size() : 0;
                if (n >= threshold) return key("tools.desc.multiEditEdits", {{"path", path}, {"count", count(n)}});
                return fixed(path);
            };
        };
        auto statusRule = editsText(1);
        auto titleRule = editsText(2);
        d.title = [titleRule](const ToolCall& c, const ToolContext& ctx) {
            auto title = titleRule(c, ctx);
            return title ? title : std::optional<UiText>(key("tools.names.editFile"));
        };
        d.extractStatus = statusRule;
        d.input = s::object({s::optional("file_path", s::string()),
                             s::optional("edits", s::arrayOf(s::object({s::required("old_string", s::string()),
                                                                         s::required("new_string", s::string()),
                                                                         s::optional("replace_all", s::boolean())},
                                                                        s::Extra::Keep)))},
                            s::Extra::Keep);
        t["MultiEdit"] = d;
    }
    {
        ToolDefinition d;
        d.title = pathTitle("file_path", "tools.names.writeFile");
        d.icon = Icon::FileDiff;
        d.isMutable = true;
        d.input = s::object({s::optional("file_path", s::string()), s::optional("content", s::string())}, s::Extra::Keep);
        t["Write"] = d;
    }
    {
        ToolDefinition d;
        d.title = [](const ToolCall& c, const ToolContext&) {
            if (auto host = urlHost(get(c, "url"))) return std::optional<UiText>(fixed(*host));
            return std::optional<UiText>(key("tools.names.fetchUrl"));
        };
        d.icon = Icon::Globe;
        d.minimal = always(true);
        d.extractDescription = [](const ToolCall& c, const ToolContext&) -> std::optional<UiText> {
            if (auto host = urlHost(get(c, "url"))) return key("tools.desc.fetchUrlHost", {{"host", *host}});
            return fixed("Fetch URL");
        };
        t["WebFetch"] = d;
    }
    // Built with `entry` since it needs nothing beyond a path title, an icon and a minimal rule.
    t["NotebookRead"] = entry(pathTitle("notebook_path", "tools.names.readNotebook"), Icon::Eye, always(true));
    {
        ToolDefinition d;
        d.title = pathTitle("notebook_path", "tools.names.editNotebook");
        d.icon = Icon::FileDiff;
        d.isMutable = true;
        // A missing "edit_mode" is shown as "replace".
        d.extractDescription = [](const ToolCall& c, const ToolContext& ctx) -> std::optional<UiText> {
            auto p = str(get(c, "notebook_path"));
            if (!p) return key("tools.names.editNotebook");
            auto mode = str(get(c, "edit_mode"));
            return key("tools.desc.editNotebookMode", {{"path", resolvePath(*p, ctx.workingDir)}, {"mode", mode ? *mode : "replace"}});
        };
        t["NotebookEdit"] = d;
    }
    {
        ToolDefinition d;
        d.title = constant(key("tools.names.todoList"));
        d.icon = Icon::Bulb;
        d.noStatus = true;
        d.minimal = [](const ToolCall& c, const ToolContext&) {
            const json::array* todos = arr(get(c, "todos"));
            const json::array* newTodos = arr(get(c.result ? &*c.result : nullptr, "newTodos"));
            return !((todos && !todos->empty()) || (newTodos && !newTodos->empty()));
        };
        d.extractDescription = [](const ToolCall& c, const ToolContext&) -> std::optional<UiText> {
            // An empty array still counts, giving count "0"; only a missing or non-array value
            // falls back.
            if (const json::array* todos = arr(get(c, "todos"))) return key("tools.desc.todoListCount", {{"count", count(todos->size())}});
            return key("tools.names.todoList");
        };
        // Input items may lack an id while result items must have one.
        d.input = s::object({s::optional("todos", s::arrayOf(todoItem(false)))}, s::Extra::Keep);
        d.result = s::object({s::optional("oldTodos", s::arrayOf(todoItem(true))), s::optional("newTodos", s::arrayOf(todoItem(true)))},
                             s::Extra::Keep);
        t["TodoWrite"] = d;
    }
    {
        ToolDefinition d = entry(fieldTitle("query", "tools.names.webSearch"), Icon::Globe, always(true));
        // Queries are cut at 30 characters.
        d.extractDescription = fieldDescription("query", "tools.desc.webSearchQuery", "query", 30, "tools.names.webSearch");
        t["WebSearch"] = d;
    }
    {
        ToolDefinition d;
        d.title = [](const ToolCall& c, const ToolContext& ctx) -> std::optional<UiText> {
            // Only a single parsed command of type "read" with a name shows a path title;
            // everything else is the generic terminal name.
            if (const json::array* one = singleParsedCommand(c)) {
                const json::value& e = one->front();
                auto name = str(get(&e, "name"));
                if (str(get(&e, "type")) == "read" && name) return fixed(resolvePath(*name, ctx.workingDir));
            }
            return key("tools.names.terminal");
        };
        d.icon = Icon::Terminal;
        d.minimal = always(true);
        d.hideDefaultError = true;
        d.isMutable = true;
        // Sources in order: a single read command's text cut at 50 characters, then the first
        // parsed command's text in full, then the raw "command" array through `shellCommand`.
        d.extractSubtitle = [](const ToolCall& c, const ToolContext&) -> std::optional<UiText> {
            if (const json::array* one = singleParsedCommand(c)) {
                auto cmd = str(get(&one->front(), "cmd"));
                if (str(get(&one->front(), "type")) == "read" && cmd) return fixed(truncateText(*cmd, 50));
            }
            if (const json::value* firstCmd = first(get(c, "parsed_cmd")))
                if (auto cmd = str(get(firstCmd, "cmd"))) return fixed(*cmd);
            if (const json::array* command = arr(get(c, "command"))) return fixed(shellCommand(*command));
            return std::nullopt;
        };
        d.extractDescription = [](const ToolCall& c, const ToolContext&) -> std::optional<UiText> {
            if (const json::array* one = singleParsedCommand(c)) {
                auto type = str(get(&one->front(), "type"));
                auto name = str(get(&one->front(), "name"));
                // Only "read" and "write" single commands get a file description, using the base
                // name.
                if (type == "read" && name) return key("tools.desc.readingFile", {{"file", baseName(*name)}});
                if (type == "write" && name) return key("tools.desc.writingFile", {{"file", baseName(*name)}});
            }
            return key("tools.names.terminal");
        };
        t["CodexBash"] = d;
    }
    {
        // One shared definition under three names.
        ToolDefinition d = entry(reasoningTitle, Icon::LightBulb, always(true));
        d.extractDescription = reasoningTitle;
        t["CodexReasoning"] = d;
        t["GeminiReasoning"] = d;
        t["think"] = d;
    }
    // A fixed English title with no status line.
    t["change_title"] = entry(constant(fixed("Change Title")), Icon::FileDiff, always(true), {.noStatus = true});
    t["search"] = entry(constant(key("tools.names.search")), Icon::Search, always(true));
    {
        ToolDefinition d;
        // Title sources in order: the first content path of "toolCall", its title, the first
        // "input" entry's path, a top-level "path", then the generic edit name.
        d.title = [](const ToolCall& c, const ToolContext& ctx) -> std::optional<UiText> {
            const json::value* toolCall = get(c, "toolCall");
            if (auto p = str(get(first(get(toolCall, "content")), "path"))) return fixed(resolvePath(*p, ctx.workingDir));
            if (auto title = str(get(toolCall, "title"))) return fixed(*title);
            if (auto p = str(get(first(get(c, "input")), "path"))) return fixed(resolvePath(*p, ctx.workingDir));
            if (auto p = str(get(c, "path"))) return fixed(resolvePath(*p, ctx.workingDir));
            return key("tools.names.editFile");
        };
        d.icon = Icon::FileDiff;
        d.isMutable = true;
        t["edit"] = d;
    }
    t["shell"] = entry(constant(key("tools.names.terminal")), Icon::Terminal, always(true), {.isMutable = true});
    {
        ToolDefinition d;
        // The part before " [" is kept: "npm test [cwd]" gives "npm test". `cut > 0` keeps a title
        // that starts with " [" whole.
        d.title = [](const ToolCall& c, const ToolContext&) -> std::optional<UiText> {
            auto title = str(get(get(c, "toolCall"), "title"));
            if (!title) return key("tools.names.terminal");
            auto cut = title->find(" [");
            return fixed(cut != std::string::npos && cut > 0 ? title->substr(0, cut) : *title);
        };
        d.icon = Icon::Terminal;
        d.isMutable = true;
        // Minimal only when there is no non-blank title and the command is missing, blank, or an
        // array without any non-blank string.
        d.minimal = [](const ToolCall& c, const ToolContext&) {
            auto title = str(get(get(c, "toolCall"), "title"));
            if (title && !blank(*title)) return false;
            const json::value* command = get(c, "command");
            if (auto text = str(command)) return blank(*text);
            if (const json::array* list = arr(command))
                return std::none_of(list->begin(), list->end(), [](const json::value& v) { return v.is_string() && !blank(v.get_string()); });
            return true;
        };
        // The text inside the final parenthesised group: "Run (npm test)" gives "npm test". Empty
        // parentheses give nothing (then `open + 2` exceeds `size - 1`), and so does a group
        // containing ')', as in "a (b) c)".
        d.extractSubtitle = [](const ToolCall& c, const ToolContext&) -> std::optional<UiText> {
            auto title = str(get(get(c, "toolCall"), "title"));
            if (!title || title->empty() || title->back() != ')') return std::nullopt;
            auto open = title->rfind('(');
            if (open == std::string::npos || open + 2 > title->size() - 1) return std::nullopt;
            std::string inside = title->substr(open + 1, title->size() - open - 2);
            if (inside.find(')') != std::string::npos) return std::nullopt;
            return fixed(inside);
        };
        t["execute"] = d;
    }
    {
        // The two patch tools differ only in `isMutable`: the first copy is stored before the flag
        // is set.
        ToolDefinition d =
            entry(constant(key("tools.names.applyChanges")), Icon::FileDiff, always(true), {.hideDefaultError = true});
        d.extractSubtitle = patchSubtitle;
        d.extractDescription = patchDescription;
        t["CodexPatch"] = d;
        d.isMutable = true;
        t["GeminiPatch"] = d;
    }
    {
        ToolDefinition d = entry(constant(key("tools.names.terminal")), Icon::Terminal, always(true),
                                 {.hideDefaultError = true, .isMutable = true});
        d.extractSubtitle = [](const ToolCall& c, const ToolContext&) -> std::optional<UiText> {
            if (const json::array* command = arr(get(c, "command"))) return fixed(shellCommand(*command));
            return std::nullopt;
        };
        t["GeminiBash"] = d;
    }
    {
        // Never minimal. CodexDiff names the file from the diff header; GeminiDiff prefers an
        // explicit "filePath" and falls back to the header.
        ToolDefinition d = entry(constant(key("tools.names.viewDiff")), Icon::FileDiff, always(false),
                                 {.hideDefaultError = true, .noStatus = true});
        d.extractDescription = constant(key("tools.desc.showingDiff"));
        d.extractSubtitle = [](const ToolCall& c, const ToolContext&) -> std::optional<UiText> {
            if (auto name = diffFileName(get(c, "unified_diff"))) return fixed(*name);
            return std::nullopt;
        };
        t["CodexDiff"] = d;
        d.extractSubtitle = [](const ToolCall& c, const ToolContext&) -> std::optional<UiText> {
            if (auto p = str(get(c, "filePath"))) return fixed(baseName(*p));
            if (auto name = diffFileName(get(c, "unified_diff"))) return fixed(*name);
            return std::nullopt;
        };
        t["GeminiDiff"] = d;
    }
    {
        ToolDefinition d;
        // The title is the first question's header.
        d.title = [](const ToolCall& c, const ToolContext&) -> std::optional<UiText> {
            if (auto header = str(get(first(get(c, "questions")), "header"))) return fixed(*header);
            return key("tools.names.question");
        };
        d.icon = Icon::HelpCircle;
        d.minimal = always(false);
        d.noStatus = true;
        // One question shows its text; several show a count; a missing array shows nothing.
        d.extractSubtitle = [](const ToolCall& c, const ToolContext&) -> std::optional<UiText> {
            const json::array* questions = arr(get(c, "questions"));
            if (!questions) return std::nullopt;
            if (questions->size() == 1) {
                if (auto q = str(get(&questions->front(), "question"))) return fixed(*q);
                return std::nullopt;
            }
            return key("tools.askUserQuestion.multipleQuestions", {{"count", count(questions->size())}});
        };
        t["AskUserQuestion"] = d;
    }
    {
        ToolDefinition d;
        d.icon = Icon::Search;
        // Only `hidden` and the icon are set, so title and minimal stay absent.
        d.hidden = true;
        t["ToolSearch"] = d;
    }
    return t;
}

// A rule's text counts only when it is not empty.
std::optional<UiText> evaluate(const TextRule& rule, const ToolCall& call, const ToolContext& ctx) {
    if (!rule) return std::nullopt;
    auto text = rule(call, ctx);
    if (text && text->isFixed() && text->text.empty()) return std::nullopt;
    return text;
}

}  // namespace

// A function-local static is built once on first call, thread-safely since C++11, and lives until
// exit, so returned references and the pointers from `findTool` stay valid.
const std::map<std::string, ToolDefinition, std::less<>>& knownTools() {
    static const auto catalogue = buildCatalogue();
    return catalogue;
}

// Null for any name not in the catalogue; the transparent comparator avoids building a string for
// the lookup.
const ToolDefinition* findTool(std::string_view name) {
    const auto& all = knownTools();
    auto it = all.find(name);
    return it == all.end() ? nullptr : &it->second;
}

// Unknown names count as mutable.
bool isMutableTool(std::string_view name) {
    const ToolDefinition* d = findTool(name);
    return !d || d->isMutable;
}

// Every missing link (no state, an unknown tool-use id, a missing message, no tool or an empty
// name) gives true; only a call that resolves to a catalogue tool marked not mutable gives false.
bool isMutableToolCall(const ReducerState* state, std::string_view toolUseId) {
    if (!state) return true;
    auto id = state->toolIdToMessageId.find(std::string(toolUseId));
    if (id == state->toolIdToMessageId.end()) return true;
    auto m = state->messages.find(id->second);
    if (m == state->messages.end() || !m->second.tool || m->second.tool->name.empty()) return true;
    return isMutableTool(m->second.tool->name);
}

// With working directory "/home/u/proj": "/home/u/proj/src/a.c" gives "src/a.c", "/home/u/proj"
// gives "<root>", and "/home/u/project/x" stays whole because the character after the prefix is
// not '/'.
std::string resolvePath(std::string_view path, const std::optional<std::string>& workingDir) {
    if (!workingDir || !startsWithNoCase(path, *workingDir)) return std::string(path);
    std::string_view rest = path.substr(workingDir->size());
    if (!rest.empty() && rest.front() != '/') return std::string(path);  // a sibling sharing the prefix
    if (!rest.empty()) rest.remove_prefix(1);
    return rest.empty() ? "<root>" : std::string(rest);
}

// Only "~" and paths starting with "~/" are expanded; "~user" and everything else stay as given.
// Trailing '/' or '\\' are stripped from the home directory before joining.
std::string resolveAbsolutePath(std::string_view path, const std::optional<std::string>& homeDir) {
    if (!homeDir) return std::string(path);
    std::string home = *homeDir;
    while (!home.empty() && (home.back() == '/' || home.back() == '\\')) home.pop_back();
    if (path == "~") return home;
    if (!path.starts_with("~/")) return std::string(path);
    auto back = homeDir->rfind('\\');
    auto fwd = homeDir->rfind('/');
    // The joining separator is whichever kind appears last in the unstripped home directory:
    // "C:\\Users\\a\\" with "~/x" gives "C:\\Users\\a\\x".
    char sep = back != std::string::npos && (fwd == std::string::npos || back > fwd) ? '\\' : '/';
    return home + sep + std::string(path.substr(2));
}

// "mcp__github__create_issue" gives "MCP: Github Create Issue": the part before the first "__" is
// the server, the rest the tool, and each word is capitalised with its remaining letters
// lower-cased.
std::string formatMCPTitle(std::string_view name) {
    std::string_view rest = name.starts_with("mcp__") ? name.substr(5) : name;
    auto words = [](std::string_view x) {
        std::string out;
        std::size_t start = 0;
        while (true) {
            auto end = x.find('_', start);
            std::string_view piece = x.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
            // Empty pieces from repeated underscores still add a space.
            if (start) out += ' ';
            for (std::size_t i = 0; i < piece.size(); ++i) out += i ? lower(piece[i]) : upper(piece[i]);
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
        return out;
    };
    auto split = rest.find("__");
    // A name without "__" after the prefix is one run of words: "mcp__search" gives "MCP: Search".
    if (split == std::string_view::npos) return "MCP: " + words(rest);
    std::string server(rest.substr(0, split));
    // The remaining parts joined with "_".
    std::string tool;
    std::string_view tail = rest.substr(split + 2);
    // Later "__" separators become single underscores, so `words` splits them like the rest:
    // "s__b__c_d" has tool "b_c_d", shown "B C D".
    for (std::size_t pos; (pos = tail.find("__")) != std::string_view::npos; tail.remove_prefix(pos + 2))
        tool += std::string(tail.substr(0, pos)) + "_";
    tool += tail;
    return "MCP: " + words(server) + " " + words(tool);
}

// Counts characters as `charLength` sees them, not bytes, so a valid multibyte sequence is never
// cut. "héllo" with limit 2 gives "hé..."; a text of exactly `limit` characters comes back
// unchanged without "...", and limit 0 on a non-empty text gives "...".
std::string truncateText(std::string_view text, std::size_t limit) {
    std::size_t i = 0, chars = 0;
    while (i < text.size() && chars < limit) {
        i += charLength(text, i);
        ++chars;
    }
    if (i >= text.size()) return std::string(text);
    return std::string(text.substr(0, i)) + "...";
}

// An unknown tool is reported as not known and mutable, with a title only for "mcp__" names and
// every other field left at its default. A known tool copies its flags and runs each rule through
// `evaluate`.
ToolPresentation describeTool(const ToolCall& call, const ToolContext& ctx) {
    ToolPresentation p;
    const ToolDefinition* d = findTool(call.name);
    if (!d) {
        p.isMutable = true;
        if (call.name.starts_with("mcp__")) p.title = UiText::fixed(formatMCPTitle(call.name));
        return p;
    }
    p.known = true;
    p.title = evaluate(d->title, call, ctx);
    p.icon = d->icon;
    // Stays unset when the definition has no minimal rule.
    if (d->minimal) p.minimal = d->minimal(call, ctx);
    p.hideDefaultError = d->hideDefaultError;
    p.noStatus = d->noStatus;
    p.isMutable = d->isMutable;
    p.hidden = d->hidden;
    p.subtitle = evaluate(d->extractSubtitle, call, ctx);
    p.description = evaluate(d->extractDescription, call, ctx);
    p.status = evaluate(d->extractStatus, call, ctx);
    return p;
}

// Absent texts, icon and minimal become JSON null, so every key is always present.
json::value ToolPresentation::toJson() const {
    auto text = [](const std::optional<UiText>& t) { return t ? t->toJson() : json::value(nullptr); };
    json::object o{{"known", known},
                   {"title", text(title)},
                   {"icon", icon ? json::value(iconName(*icon)) : json::value(nullptr)},
                   {"minimal", minimal ? json::value(*minimal) : json::value(nullptr)},
                   {"hideDefaultError", hideDefaultError},
                   {"noStatus", noStatus},
                   {"isMutable", isMutable},
                   {"hidden", hidden},
                   {"subtitle", text(subtitle)},
                   {"description", text(description)},
                   {"status", text(status)}};
    return o;
}

}  // namespace quorvel::messages::tools
