#include "sync/rpc_encryption.hpp"
#include "crypto_test_support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

using namespace quorvel;
namespace json = boost::json;

// Remote calls are sealed with the record's own key and variant, and only known records get one.
TEST(RpcEncryption, SealsWithTheRecordsOwnEncryption) {
    auto root = std::make_shared<crypto::Encryption>(crypto::Encryption::create(crypto::testing::keyOf(0)));
    root->initializeSessions({{"legacy", std::nullopt}, {"keyed", crypto::testing::keyOf(100)}});
    root->initializeMachines({{"machine", crypto::testing::keyOf(100)}});
    sync::AccountRpcEncryption lookup(root);

    const json::value params = json::parse(R"({"command":"git status","cwd":"/p"})");
    for (const char* id : {"legacy", "keyed"}) {
        auto rpc = lookup.sessionEncryption(id);
        ASSERT_TRUE(rpc) << id;
        const std::string sealed = rpc->encryptRaw(params);
        EXPECT_EQ(root->getSessionEncryption(id)->decryptRaw(sealed), params) << id;
        EXPECT_EQ(rpc->decryptRaw(root->getSessionEncryption(id)->encryptRaw(params)), params) << id;
    }
    // A legacy envelope does not open with a session's data key, and the reverse.
    EXPECT_FALSE(lookup.sessionEncryption("keyed")->decryptRaw(lookup.sessionEncryption("legacy")->encryptRaw(params)));
    ASSERT_TRUE(lookup.machineEncryption("machine"));
    EXPECT_EQ(lookup.machineEncryption("machine")->decryptRaw(root->getMachineEncryption("machine")->encryptRaw(params)), params);

    EXPECT_FALSE(lookup.sessionEncryption("unknown"));
    EXPECT_FALSE(lookup.machineEncryption("unknown"));
    EXPECT_FALSE(lookup.sessionEncryption("keyed")->decryptRaw("not base64 at all!"));
}
