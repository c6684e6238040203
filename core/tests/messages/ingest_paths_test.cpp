// A fetched page's bodies are opened into one arena per batch. The messages
// they normalise to must equal those of bodies opened one by one, each value
// with storage of its own, and must not lean on the batch once it is gone.
#include "crypto/encryption.hpp"
#include "crypto/envelopes.hpp"
#include "encoding/base64.hpp"
#include "messages/normalize.hpp"
#include "test_support.hpp"

#include "../../bench/records.hpp"
#include "crypto_test_support.hpp"

#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::messages;
using namespace quorvel::messages::testing;
using quorvel::crypto::testing::keyOf;

namespace {

struct Record {
    std::string id;
    std::optional<std::string> localId;
    std::int64_t createdAt = 0;
    std::string plaintext;  // the JSON text as sealed, which need not be what a serializer writes
};

// Every recorded session, the table of shapes, the benchmark's page and a few
// texts that only a lenient reader takes.
std::vector<Record> corpus() {
    std::vector<Record> out;
    for (const char* file : {"claude_session.jsonl", "codex_session.jsonl", "acp_session.jsonl", "session_protocol.jsonl"}) {
        std::istringstream lines(readFile(file));
        for (std::string line; std::getline(lines, line);) {
            if (line.empty()) continue;
            const auto rec = json::parse(line).as_object();
            std::optional<std::string> localId;
            if (rec.at("localId").is_string()) localId = std::string(rec.at("localId").as_string());
            out.push_back({std::string(rec.at("id").as_string()), localId, rec.at("createdAt").to_number<std::int64_t>(),
                           json::serialize(rec.at("raw"))});
        }
    }
    int n = 0;
    const json::value cases = loadJson("normalize_cases.json");
    for (const auto& c : cases.at("cases").as_array())
        out.push_back({"case-" + std::to_string(++n), std::nullopt, 1000 + n, json::serialize(c.at("raw"))});
    for (int i = 0; i < 200; ++i)
        out.push_back({"bench-" + std::to_string(i), std::nullopt, 2000 + i, json::serialize(bench::agentRecord(i))});
    // A lone surrogate escape is read as U+FFFD on a second parse into the same arena; invalid UTF-8 is repaired.
    out.push_back({"lone", "l", 3000, R"({"role":"user","content":{"type":"text","text":"a\uD83Db"}})"});
    out.push_back({"bad-utf8", std::nullopt, 3001, "{\"role\":\"user\",\"content\":{\"type\":\"text\",\"text\":\"a\xFF\"}}"});
    out.push_back({"not-json", std::nullopt, 3002, "{\"role\":"});
    return out;
}

std::string sealed(bool keyed, const crypto::Key& key, std::string_view plaintext) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size());
    if (!keyed) return encoding::encodeBase64(crypto::sealSecretBox(bytes, key));
    encoding::Bytes envelope{crypto::kEnvelopeVersion};
    const encoding::Bytes body = crypto::sealAESGCM(bytes, key);
    envelope.insert(envelope.end(), body.begin(), body.end());
    return encoding::encodeBase64(envelope);
}

}  // namespace

TEST(IngestPaths, BatchArenaNormalisesAsRecordsOpenedAlone) {
    const crypto::Key secret = keyOf(0);
    const crypto::Key dataKey = keyOf(100);
    const auto records = corpus();
    const NormalizeOptions options{sessionProtocolSendEnabled()};
    for (const bool keyed : {false, true}) {
        SCOPED_TRACE(keyed ? "data key" : "secret box");
        crypto::Encryption root = crypto::Encryption::create(secret);
        root.initializeSessions({{"s", keyed ? std::optional<crypto::Key>(dataKey) : std::nullopt}});
        auto session = root.getSessionEncryption("s");

        std::vector<crypto::ServerMessage> page;
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < records.size(); ++i) {
            const Record& r = records[i];
            const std::string body = sealed(keyed, keyed ? dataKey : secret, r.plaintext);
            page.push_back({r.id, static_cast<std::int64_t>(i + 1), r.localId,
                            json::object{{"t", "encrypted"}, {"c", body}}, r.createdAt});
            const auto alone = session->encryptor().decryptValue(encoding::decodeBase64(body));
            if (!alone) continue;
            if (auto m = normalizeRawMessage(r.id, r.localId, static_cast<double>(r.createdAt), *alone, options))
                expected.push_back(json::serialize(toJson(*m)));
        }
        ASSERT_GT(expected.size(), 250u);  // the benchmark's 200 and the recorded sessions'

        std::vector<NormalizedMessage> batch;
        {
            const auto opened = session->decryptMessages(std::span<const crypto::ServerMessage>(page));
            EXPECT_FALSE(opened[records.size() - 1].content);  // not JSON
            EXPECT_EQ(opened[records.size() - 3].content->at("content").at("text"), "a\xEF\xBF\xBD" "b");
            batch = normalizeMessages(opened);
        }
        // The cache held the last references to the batch: its arena is gone now.
        root.cache()->clearAll();
        page.clear();

        ASSERT_EQ(batch.size(), expected.size());
        for (std::size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(json::serialize(toJson(batch[i])), expected[i]) << i;
    }
}
