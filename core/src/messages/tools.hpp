// The tool catalogue: how the screens present a call of each known tool, as
// data. Texts cross to the UI as `UiText` — an i18n key with parameters, or a
// fixed text (data such as a path, or one of the few fixed English strings);
// the core never translates. Defaults for tools outside the table, icons'
// drawing and the refusal rules belong to the tool view.
//
// i18n keys and their parameters:
//   tools.names.*                              no parameters
//   tools.desc.terminalCmd        {cmd}        tools.desc.searchPattern   {pattern}
//   tools.desc.searchPath         {basename}   tools.desc.fetchUrlHost    {host}
//   tools.desc.editNotebookMode   {path, mode} tools.desc.todoListCount   {count}
//   tools.desc.webSearchQuery     {query}      tools.desc.multiEditEdits  {path, count}
//   tools.desc.readingFile        {file}       tools.desc.writingFile     {file}
//   tools.desc.modifyingFile      {file}       tools.desc.modifyingFiles  {count}
//   tools.desc.modifyingMultipleFiles {file, count}   tools.desc.showingDiff  no parameters
//   tools.askUserQuestion.multipleQuestions {count}
#pragma once

#include "messages/reducer.hpp"
#include "schema/schema.hpp"

#include <boost/json/value.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::messages::tools {

struct UiText {
    std::string key;  // empty for a fixed text
    json::object params;
    std::string text;  // the fixed text when `key` is empty

    static UiText fixed(std::string text) { return {{}, {}, std::move(text)}; }
    static UiText i18n(std::string key, json::object params = {}) { return {std::move(key), std::move(params), {}}; }
    bool isFixed() const { return key.empty(); }
    // {"key": ..., "params": {...}} or {"text": ...}
    json::value toJson() const;
    bool operator==(const UiText&) const = default;
};

// Glyph roles; the view draws them.
enum class Icon { Rocket, Terminal, Search, Eye, FileDiff, Exit, Globe, Bulb, LightBulb, HelpCircle };
std::string_view iconName(Icon icon);  // "rocket", "terminal", "search", ...

// What the rules see besides the call: the session's working directory (the
// metadata's `path`; nothing on screens without metadata) and, for `minimal`,
// the call's child messages.
struct ToolContext {
    std::optional<std::string> workingDir;
    const std::vector<std::shared_ptr<const Message>>* children = nullptr;
};

using TextRule = std::function<std::optional<UiText>(const ToolCall&, const ToolContext&)>;
using FlagRule = std::function<bool(const ToolCall&, const ToolContext&)>;

struct ToolDefinition {
    TextRule title;
    std::optional<Icon> icon;
    FlagRule minimal;  // unset when the entry does not decide
    bool hideDefaultError = false;
    bool noStatus = false;
    bool isMutable = false;
    bool hidden = false;
    std::optional<schema::Schema> input;   // set where the views validate the input
    std::optional<schema::Schema> result;  // likewise for the result
    TextRule extractSubtitle;
    TextRule extractDescription;
    TextRule extractStatus;
};

// Looked up by exact tool name ("Read" and "read" are different entries).
const std::map<std::string, ToolDefinition, std::less<>>& knownTools();
const ToolDefinition* findTool(std::string_view name);

// True for names outside the table; inside it, only for entries marked mutable.
bool isMutableTool(std::string_view name);
// Whether the call answered by a tool result may have changed files: true unless
// the reducer knows the call and its tool is not mutable (the session's store
// passes null when it has no reducer state yet).
bool isMutableToolCall(const ReducerState* state, std::string_view toolUseId);

// The path relative to the working directory ("<root>" for the directory itself),
// or unchanged when it lies elsewhere or there is no working directory.
std::string resolvePath(std::string_view path, const std::optional<std::string>& workingDir);
// "~" and "~/rest" expanded with the home directory and its own separator.
std::string resolveAbsolutePath(std::string_view path, const std::optional<std::string>& homeDir);
// "mcp__zelto__change_title" -> "MCP: Zelto Change Title".
std::string formatMCPTitle(std::string_view name);
// The first `limit` characters and "..." when longer. Characters are code points;
// bytes that are not valid UTF-8 count one each and are kept as they are.
std::string truncateText(std::string_view text, std::size_t limit);

// The catalogue's view of one call, evaluated. Unset members mean the entry
// says nothing (the view applies its defaults).
struct ToolPresentation {
    bool known = false;
    std::optional<UiText> title;
    std::optional<Icon> icon;
    std::optional<bool> minimal;
    bool hideDefaultError = false;
    bool noStatus = false;
    bool isMutable = true;
    bool hidden = false;
    std::optional<UiText> subtitle;
    std::optional<UiText> description;
    std::optional<UiText> status;

    json::value toJson() const;
};

ToolPresentation describeTool(const ToolCall& call, const ToolContext& context = {});

}  // namespace quorvel::messages::tools
