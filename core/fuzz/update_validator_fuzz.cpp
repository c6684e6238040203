// Feeds arbitrary bytes through the realtime channel's update and ephemeral
// validators and the record schemas: malformed input must be refused without
// crashing, and whatever is accepted must type cleanly and validate again
// unchanged.
#include "formats/records.hpp"
#include "formats/updates.hpp"

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace quorvel::formats;
namespace json = boost::json;

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

void idempotent(const quorvel::schema::Schema& schema, const json::value& v) {
    if (auto clean = schema.parse(v)) {
        auto again = schema.parse(*clean);
        require(again && *again == *clean);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto update = decodeUpdateContainer(text)) {
        require(!toString(update->kind).empty());
        require(update->body.at("t").as_string() == toString(update->kind));
        (void)newMessageOf(*update);
        (void)sessionUpdateOf(*update);
        (void)machineUpdateOf(*update);
    }
    (void)decodeEphemeralUpdate(text);

    boost::system::error_code ec;
    const json::value v = json::parse(text, ec);
    if (ec) return 0;
    idempotent(apiUpdateContainerSchema(), v);
    idempotent(apiEphemeralUpdateSchema(), v);
    idempotent(metadataSchema(), v);
    idempotent(agentStateSchema(), v);
    idempotent(machineMetadataSchema(), v);
    (void)daemonStateView(v);
    if (v.is_object()) {
        // Also try the value as a body wrapped in a container, so the body
        // variants are reached without the fuzzer guessing the wrapper.
        json::object wrapped{{"id", "u"}, {"seq", 1}, {"createdAt", 1}, {"body", v}};
        if (auto update = parseUpdateContainer(json::value(std::move(wrapped)))) {
            (void)newMessageOf(*update);
            (void)sessionUpdateOf(*update);
            (void)machineUpdateOf(*update);
        }
    }
    return 0;
}
