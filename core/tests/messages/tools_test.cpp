/*
 * Checks the tool presentation helpers: showing paths relative to a project directory, formatting
 * MCP titles, deciding which tools count as mutable, truncating by character, and the title,
 * subtitle, description, status and minimal flag that describeTool derives from a call's name,
 * input, result and children. The show helper flattens each UiText into either its fixed text or
 * its key followed by serialized params, so every expectation can be written as one string. It
 * also checks the input and result shape validators held in the tool registry, and the JSON form a
 * presentation takes.
 */
#include "messages/tools.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

using namespace quorvel::messages;
using namespace quorvel::messages::tools;

namespace {

// Builds a bare ToolCall. The input must be valid JSON text, or json::parse throws and the test
// fails.
ToolCall callOf(std::string name, const char* input, std::optional<std::string> description = {}) {
    ToolCall t;
    t.name = std::move(name);
    t.input = json::parse(input);
    t.description = std::move(description);
    return t;
}

// Absent text shows as "(none)" and fixed text shows as itself. Keyed text shows its key directly
// followed by the serialized params, so tools.names.terminal with empty params becomes
// "tools.names.terminal{}".
std::string show(const std::optional<UiText>& t) {
    if (!t) return "(none)";
    if (t->isFixed()) return t->text;
    return t->key + json::serialize(t->params);
}

// Project directory given as the ToolContext in the table test; paths under it are displayed
// shortened.
const std::optional<std::string> kProj = std::string("/home/u/proj");

}  // namespace

TEST(Tools, ResolvePath) {
    struct Case {
        const char* path;
        std::optional<std::string> dir;
        const char* shown;
    };
    // Prefix matching ignores case ("/HOME/U/PROJ/src/a.ts" gives "src/a.ts"). The directory
    // itself, with or without a trailing slash, shows as "<root>". "/home/u/project" shares the
    // text prefix but is not inside the directory, so it stays absolute, and without a directory
    // nothing is shortened.
    for (Case c : {Case{"/home/u/proj/src/a.ts", kProj, "src/a.ts"}, Case{"/HOME/U/PROJ/src/a.ts", kProj, "src/a.ts"},
                   Case{"/home/u/proj", kProj, "<root>"}, Case{"/home/u/proj/", kProj, "<root>"},
                   Case{"/home/u/project/a.ts", kProj, "/home/u/project/a.ts"}, Case{"/etc/hosts", kProj, "/etc/hosts"},
                   Case{"/home/u/proj/a", std::nullopt, "/home/u/proj/a"}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(resolvePath(c.path, c.dir), c.shown);
    }
    EXPECT_EQ(resolveAbsolutePath("~", std::string("/home/u/")), "/home/u");
    EXPECT_EQ(resolveAbsolutePath("~/src", std::string("/home/u")), "/home/u/src");
    EXPECT_EQ(resolveAbsolutePath("~/src", std::string("C:\\Users\\u")), "C:\\Users\\u\\src");
    EXPECT_EQ(resolveAbsolutePath("~other/x", std::string("/home/u")), "~other/x");
    EXPECT_EQ(resolveAbsolutePath("~/x", std::nullopt), "~/x");
}

TEST(Tools, McpTitlesAndMutability) {
    // As expected here, the "mcp__" prefix is dropped and the rest is split on "__" and "_". Each
    // word is capitalised and the words are joined by spaces after "MCP: ", so mcp__a__b__c_d
    // gives "MCP: A B C D".
    EXPECT_EQ(formatMCPTitle("mcp__zelto__change_title"), "MCP: Zelto Change Title");
    EXPECT_EQ(formatMCPTitle("mcp__github__create_issue"), "MCP: Github Create Issue");
    EXPECT_EQ(formatMCPTitle("mcp__single"), "MCP: Single");
    EXPECT_EQ(formatMCPTitle("mcp__a__b__c_d"), "MCP: A B C D");
    EXPECT_EQ(show(describeTool(callOf("mcp__github__create_issue", "{}")).title), "MCP: Github Create Issue");

    // An unknown name such as Foo counts as mutable. Of the named tools, CodexPatch and Read do
    // not, while GeminiPatch and Edit do.
    EXPECT_TRUE(isMutableTool("Foo"));
    EXPECT_TRUE(isMutableTool("GeminiPatch"));
    EXPECT_FALSE(isMutableTool("CodexPatch"));
    EXPECT_FALSE(isMutableTool("Read"));
    EXPECT_TRUE(isMutableTool("Edit"));
    EXPECT_TRUE(describeTool(callOf("ToolSearch", "{}")).hidden);
    // An unknown tool is neither known nor hidden and gets no title, whereas ToolSearch is known
    // but hidden.
    auto foo = describeTool(callOf("Foo", "{}"));
    EXPECT_FALSE(foo.known);
    EXPECT_FALSE(foo.hidden);
    EXPECT_FALSE(foo.title.has_value());
}

TEST(Tools, MutableToolCallLooksTheCallUpInTheReducer) {
    ReducerState st = createReducer();
    NormalizedMessage m;
    m.id = "a1";
    m.role = Role::Agent;
    m.items = {NormalizedItem::toolCall("r1", "Read", json::object{}, std::nullopt, "", std::nullopt),
               NormalizedItem::toolCall("e1", "Edit", json::object{}, std::nullopt, "", std::nullopt)};
    // Reduces one agent message holding a Read call and an Edit call, so the state can map the
    // call ids r1 and e1 to tool names.
    reducer(st, {m}, nullptr);
    EXPECT_FALSE(isMutableToolCall(&st, "r1"));
    EXPECT_TRUE(isMutableToolCall(&st, "e1"));
    // An id the state has never seen, and a null state, both fall back to mutable.
    EXPECT_TRUE(isMutableToolCall(&st, "unknown"));
    EXPECT_TRUE(isMutableToolCall(nullptr, "r1"));
}

TEST(Tools, TruncationCountsCharactersAndSurvivesBadUtf8) {
    // Keeps the first limit characters and appends "...". Text exactly at the limit comes back
    // without the marker.
    EXPECT_EQ(truncateText("docker compose up --build", 20), "docker compose up --...");
    EXPECT_EQ(truncateText("exactly twenty chars", 20), "exactly twenty chars");
    // Each é takes two bytes, so the limit counts characters: three of them, six bytes, are kept.
    EXPECT_EQ(truncateText("ééééé", 3), "ééé...");
    // Bytes that form no valid sequence count one apiece: three units with a limit of 2 keep the
    // first two.
    EXPECT_EQ(truncateText("\xFF\xFE\xC3", 2), "\xFF\xFE...");
    EXPECT_EQ(truncateText("ab\xE2\x82", 3), "ab\xE2...");  // a cut-off sequence counts byte by byte
}

TEST(Tools, TitlesSubtitlesDescriptionsAndStatus) {
    struct Case {
        const char* tool;
        const char* input;
        const char* title;
        const char* subtitle;
        const char* description;
        const char* status;
    };
    // Each row gives the tool name, its JSON input and the expected show() of title, subtitle,
    // description and status. Paths under kProj shrink to a base name or a project-relative path.
    // The Bash description cuts the command at 20 characters, and the WebSearch description cuts
    // its query at 30. CodexBash drops a leading shell and "-lc". CodexPatch with three files
    // names the first file plus a count of 2 others. Counts reach params as strings, and the
    // WebFetch host is lowercased.
    const Case cases[] = {
        {"Bash", R"({"command":"git status --short"})", "tools.names.terminal{}", "git status --short", R"(tools.desc.terminalCmd{"cmd":"git"})", "(none)"},
        {"Bash", R"({"command":"docker compose up --build"})", "tools.names.terminal{}", "docker compose up --build",
         R"(tools.desc.terminalCmd{"cmd":"docker compose up --..."})", "(none)"},
        {"Bash", R"({})", "tools.names.terminal{}", "(none)", "tools.names.terminal{}", "(none)"},
        {"MultiEdit", R"({"file_path":"/home/u/proj/a.ts","edits":[{"old_string":"a","new_string":"b"}]})", "a.ts", "(none)", "(none)",
         R"(tools.desc.multiEditEdits{"path":"a.ts","count":"1"})"},
        {"MultiEdit", R"({"file_path":"/home/u/proj/a.ts","edits":[{},{},{}]})", R"(tools.desc.multiEditEdits{"path":"a.ts","count":"3"})",
         "(none)", "(none)", R"(tools.desc.multiEditEdits{"path":"a.ts","count":"3"})"},
        {"MultiEdit", R"({})", "tools.names.editFile{}", "(none)", "(none)", "(none)"},
        {"CodexBash", R"({"command":["bash","-lc","make test"]})", "tools.names.terminal{}", "make test", "tools.names.terminal{}", "(none)"},
        {"CodexBash", R"({"command":["ls","-la"]})", "tools.names.terminal{}", "ls -la", "tools.names.terminal{}", "(none)"},
        {"CodexBash", R"({"parsed_cmd":[{"type":"read","cmd":"cat src/a.ts","name":"/home/u/proj/src/a.ts"}]})", "src/a.ts", "cat src/a.ts",
         R"(tools.desc.readingFile{"file":"a.ts"})", "(none)"},
        {"CodexPatch", R"({"changes":{"/p/a.ts":{},"/p/b.ts":{},"/p/c.ts":{}}})", "tools.names.applyChanges{}",
         R"(tools.desc.modifyingMultipleFiles{"file":"a.ts","count":"2"})", R"(tools.desc.modifyingFiles{"count":"3"})", "(none)"},
        {"GeminiPatch", R"({"changes":{"/p/a.ts":{}}})", "tools.names.applyChanges{}", "a.ts", R"(tools.desc.modifyingFile{"file":"a.ts"})", "(none)"},
        {"Grep", R"({"pattern":"TODO"})", "grep(pattern: TODO)", "(none)", "Search(pattern: TODO)", "(none)"},
        {"Grep", R"({})", "Search Content", "(none)", "Search", "(none)"},
        {"Glob", R"({"pattern":"**/*.ts"})", "**/*.ts", "(none)", R"(tools.desc.searchPattern{"pattern":"**/*.ts"})", "(none)"},
        {"LS", R"({"path":"/home/u/proj/src"})", "src", "(none)", R"(tools.desc.searchPath{"basename":"src"})", "(none)"},
        {"Read", R"({"file_path":"/home/u/proj/a.md","locations":[{"path":"/x"}]})", "a.md", "(none)", "(none)", "(none)"},
        {"read", R"({"file_path":"/home/u/proj/a.md","locations":[{"path":"/x"}]})", "/x", "(none)", "(none)", "(none)"},
        {"WebFetch", R"({"url":"https://Docs.Example.com/a?b"})", "docs.example.com", "(none)",
         R"(tools.desc.fetchUrlHost{"host":"docs.example.com"})", "(none)"},
        {"WebFetch", R"({"url":"not a url"})", "tools.names.fetchUrl{}", "(none)", "Fetch URL", "(none)"},
        {"WebSearch", R"({"query":"how to write a very long search query"})", "how to write a very long search query", "(none)",
         R"(tools.desc.webSearchQuery{"query":"how to write a very long searc..."})", "(none)"},
        {"NotebookEdit", R"({"notebook_path":"/home/u/proj/n.ipynb"})", "n.ipynb", "(none)",
         R"(tools.desc.editNotebookMode{"path":"n.ipynb","mode":"replace"})", "(none)"},
        {"TodoWrite", R"({"todos":[{},{}]})", "tools.names.todoList{}", "(none)", R"(tools.desc.todoListCount{"count":"2"})", "(none)"},
        {"Task", R"({"description":"Find bugs"})", "Find bugs", "(none)", "(none)", "(none)"},
        {"Task", R"({"description":""})", "tools.names.task{}", "(none)", "(none)", "(none)"},
        {"CodexReasoning", R"({"title":"Planning"})", "Planning", "(none)", "Planning", "(none)"},
        {"think", R"({})", "tools.names.reasoning{}", "(none)", "tools.names.reasoning{}", "(none)"},
        {"execute", R"j({"toolCall":{"title":"npm test [cwd /p] (Run tests)"}})j", "npm test", "Run tests", "(none)", "(none)"},
        {"execute", R"({"toolCall":{"title":" [x]"}})", " [x]", "(none)", "(none)", "(none)"},
        {"edit", R"({"toolCall":{"title":"Edit x","content":[{"path":"/home/u/proj/x.ts"}]}})", "x.ts", "(none)", "(none)", "(none)"},
        {"edit", R"({"toolCall":{"title":"Edit x"}})", "Edit x", "(none)", "(none)", "(none)"},
        {"edit", R"({"path":"/home/u/proj/y.ts"})", "y.ts", "(none)", "(none)", "(none)"},
        {"CodexDiff", R"({"unified_diff":"diff --git a/x b/x\n--- a/src/x.ts\n+++ b/src/x.ts\n@@"})", "tools.names.viewDiff{}", "x.ts",
         "tools.desc.showingDiff{}", "(none)"},
        {"GeminiDiff", R"({"filePath":"/p/q/r.ts","unified_diff":"+++ b/z.ts"})", "tools.names.viewDiff{}", "r.ts", "tools.desc.showingDiff{}", "(none)"},
        {"GeminiBash", R"({"command":["zsh","-lc","echo hi"]})", "tools.names.terminal{}", "echo hi", "(none)", "(none)"},
        {"AskUserQuestion", R"({"questions":[{"question":"Which?","header":"Pick","options":[],"multiSelect":false}]})", "Pick", "Which?", "(none)", "(none)"},
        {"AskUserQuestion", R"({"questions":[{},{}]})", "tools.names.question{}",
         R"(tools.askUserQuestion.multipleQuestions{"count":"2"})", "(none)", "(none)"},
        {"change_title", R"({"title":"x"})", "Change Title", "(none)", "(none)", "(none)"},
        {"ExitPlanMode", R"({"plan":"p"})", "tools.names.planProposal{}", "(none)", "(none)", "(none)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.input);
        // Each row is described with kProj as the directory and no children.
        auto p = describeTool(callOf(c.tool, c.input), ToolContext{kProj, nullptr});
        // Every row must name a tool the registry knows, including lowercase names such as read,
        // think and execute.
        EXPECT_TRUE(p.known);
        EXPECT_EQ(show(p.title), c.title);
        EXPECT_EQ(show(p.subtitle), c.subtitle);
        EXPECT_EQ(show(p.description), c.description);
        EXPECT_EQ(show(p.status), c.status);
    }
    // Bash takes the call's description as its title.
    EXPECT_EQ(show(describeTool(callOf("Bash", R"({"command":"ls"})", "List files")).title), "List files");
}

TEST(Tools, MinimalRules) {
    // Described with no directory. Children are passed only for the Task cases; minimal is
    // optional, and nullopt means no rule applies.
    auto minimal = [](const ToolCall& t, const std::vector<std::shared_ptr<const Message>>* children = nullptr) {
        return describeTool(t, ToolContext{std::nullopt, children}).minimal;
    };
    EXPECT_EQ(minimal(callOf("TodoWrite", R"({"todos":[]})")), true);
    EXPECT_EQ(minimal(callOf("TodoWrite", R"({"todos":[{"content":"a","status":"pending"}]})")), false);
    ToolCall withResult = callOf("TodoWrite", R"({"todos":[]})");
    withResult.result = json::parse(R"({"newTodos":[{"content":"a","status":"pending","id":"1"}]})");
    EXPECT_EQ(minimal(withResult), false);

    // Edit has no minimal rule, so the value stays nullopt, whereas CodexDiff is explicitly not
    // minimal.
    EXPECT_EQ(minimal(callOf("Edit", "{}")), std::nullopt);
    EXPECT_EQ(minimal(callOf("CodexDiff", "{}")), false);
    // The three execute cases fix the outcomes: a blank title with a command array is not minimal,
    // a blank command string is minimal, and a non-blank title is not.
    EXPECT_EQ(minimal(callOf("execute", R"({"toolCall":{"title":"  "},"command":["", "ls"]})")), false);
    EXPECT_EQ(minimal(callOf("execute", R"({"command":" "})")), true);
    EXPECT_EQ(minimal(callOf("execute", R"({"toolCall":{"title":"run"}})")), false);

    std::vector<std::shared_ptr<const Message>> children;
    // A default-constructed Message does not count as a tool call, so a Task with only this child
    // is still minimal.
    auto text = std::make_shared<Message>();
    children.push_back(text);
    EXPECT_EQ(minimal(callOf("Task", "{}"), &children), true);
    auto tool = std::make_shared<Message>();
    tool->kind = Message::Kind::ToolCall;
    tool->tool = callOf("Read", "{}");
    // Once a child is a tool call, the Task is no longer minimal.
    children.push_back(tool);
    EXPECT_EQ(minimal(callOf("Task", "{}"), &children), false);
}

// This findTool is the tools registry lookup; it returns the definition whose optional input and
// result validators are checked here.
TEST(Tools, ShapesTheViewsValidate) {
    const auto& bash = *findTool("Bash");
    EXPECT_TRUE(bash.result->accepts(json::parse(R"({"stdout":"a","stderr":"","code":0})")));
    EXPECT_FALSE(bash.result->accepts(json::parse(R"({"stdout":1})")));
    // parse keeps the keys the schema knows and drops the others ("extra"), while accepts rejects
    // input without the required command.
    EXPECT_EQ(*bash.input->parse(json::parse(R"({"command":"ls","timeout":5,"extra":1})")), json::parse(R"({"command":"ls","timeout":5})"));
    EXPECT_FALSE(bash.input->accepts(json::parse(R"({"timeout":5})")));
    const auto& multi = *findTool("MultiEdit");
    EXPECT_FALSE(multi.input->accepts(json::parse(R"({"edits":[{"old_string":"a"}]})")));
    const auto& todo = *findTool("TodoWrite");
    EXPECT_TRUE(todo.input->accepts(json::parse(R"({"todos":[{"content":"a","status":"in_progress"}]})")));
    EXPECT_FALSE(todo.input->accepts(json::parse(R"({"todos":[{"content":"a","status":"done"}]})")));
    EXPECT_FALSE(todo.result->accepts(json::parse(R"({"newTodos":[{"content":"a","status":"pending"}]})")));
    EXPECT_TRUE(findTool("Edit")->input->accepts(json::parse(R"({"file_path":"/a","old_string":"x","new_string":"y"})")));
    EXPECT_TRUE(findTool("Write")->input.has_value());
    EXPECT_TRUE(findTool("ExitPlanMode")->input.has_value());
}

TEST(Tools, PresentationCrossesTheBridgeAsData) {
    auto p = describeTool(callOf("Bash", R"({"command":"git push"})"));
    // Keyed text becomes {"key","params"} and fixed text becomes {"text"}. An absent field becomes
    // null, and icon, minimal and isMutable travel as plain values.
    auto j = p.toJson();
    EXPECT_EQ(j.at("title"), json::parse(R"({"key":"tools.names.terminal","params":{}})"));
    EXPECT_EQ(j.at("subtitle"), json::parse(R"({"text":"git push"})"));
    EXPECT_EQ(j.at("icon"), "terminal");
    EXPECT_EQ(j.at("minimal"), true);
    EXPECT_EQ(j.at("isMutable"), true);
    EXPECT_EQ(j.at("status"), nullptr);
}
