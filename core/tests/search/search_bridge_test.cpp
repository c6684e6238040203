#include "../messages/builders.hpp"
#include "../store/support.hpp"
#include "../temp_dir.hpp"
#include "app/core_app.hpp"

#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::store::testing;
namespace json = boost::json;
namespace mt = quorvel::messages::testing;

// The index follows what the store loads, and forgets it with the account.
TEST(SearchBridge, FindsLoadedMessagesAndForgetsThemWhenTheAccountGoes) {
    boost::asio::io_context io;
    test::TempDir dir;
    app::CoreApp core(io.get_executor(), app::HostInfo{"desktop", {}}, {dir.path(), std::make_shared<auth::FakeCredentialStore>()});
    auto client = core.bridge().connect([](std::string) {});
    auto call = [&](std::string request) {
        std::optional<std::string> reply;
        core.bridge().handle(client, std::move(request), [&](std::string r) { reply = std::move(r); });
        io.restart();
        while (!reply) io.run_one();
        io.poll();
        return json::parse(*reply);
    };
    auto groups = [&](std::string_view text) {
        auto reply = call(R"({"id":2,"method":"search.messages","params":{"text":")" + std::string(text) + R"("}})");
        return reply.at("result").at("groups");
    };
    call(R"({"id":1,"method":"hello","params":{}})");

    auto& store = core.resetStore();
    store.applySessions({session("s1"), session("s2")});
    // More than one turn's share, so the answer also covers what is still waiting to be indexed.
    for (int i = 0; i < 450; ++i) store.applyMessages("s1", {mt::userMsg("u" + std::to_string(i), i, "routine message " + std::to_string(i))});
    store.applyMessages("s2", {mt::userMsg("x1", 1000, "the flaky checkout test again")});
    io.restart();
    io.poll_one();  // the publication's turn, not the indexing ones

    auto found = groups("checkout FLAK");
    ASSERT_EQ(found.as_array().size(), 1u);
    EXPECT_EQ(found.at(0).at("sessionId"), "s2");
    EXPECT_EQ(found.at(0).at("hits").at(0).at("line"), "the flaky checkout test again");
    EXPECT_EQ(found.at(0).at("hits").at(0).at("ranges"), json::parse("[[4,9],[10,18]]"));
    EXPECT_EQ(groups("routine").at(0).at("hits").as_array().size(), 200u);  // the default limit
    EXPECT_EQ(call(R"({"id":3,"method":"search.messages","params":{"text":"routine"}})").at("result").at("indexed"), 451);

    // A deleted session leaves the index.
    store.deleteSession("s2");
    io.restart();
    io.poll();
    EXPECT_TRUE(groups("checkout").as_array().empty());

    // Another account, then none: nothing of the first one is found.
    core.resetStore();
    EXPECT_TRUE(groups("routine").as_array().empty());
    core.resetStore().applySessions({session("s3")});
    core.store()->applyMessages("s3", {mt::userMsg("y1", 1, "routine of the next account")});
    io.restart();
    io.poll();
    EXPECT_EQ(groups("routine").as_array().size(), 1u);
    core.dropStore();
    EXPECT_TRUE(groups("routine").as_array().empty());
}
