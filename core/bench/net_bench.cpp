// Decoding cost of the realtime channel's incoming frames: one WebSocket text
// frame holding a Socket.IO event with a realistic `new-message` update.
#include "net/engineio_packet.hpp"
#include "net/socketio_packet.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

using namespace quorvel::net;

namespace {

std::vector<std::string> newMessageFrames(std::size_t count) {
    std::vector<std::string> frames;
    frames.reserve(count);
    // The same 480-character string goes into every frame. It sets the frame's size, and the
    // benchmark never decodes it.
    const std::string ciphertext(480, 'Q');  // base64 of an encrypted agent message
    for (std::size_t i = 0; i < count; ++i) {
        frames.push_back("42[\"update\",{\"id\":\"cm" + std::to_string(1'000'000 + i) + "u8x2k\",\"seq\":" + std::to_string(5000 + i) +
                         ",\"body\":{\"t\":\"new-message\",\"sid\":\"cmsess" + std::to_string(i % 40) +
                         "q7\",\"message\":{\"id\":\"cmmsg" + std::to_string(i) + "\",\"seq\":" + std::to_string(i) +
                         ",\"localId\":null,\"content\":{\"t\":\"encrypted\",\"c\":\"" + ciphertext +
                         "\"},\"createdAt\":1765880000000,\"updatedAt\":1765880000000}},\"createdAt\":1765880000000},\"" +
                         std::to_string(i) + "-x\"]");
    }
    return frames;
}

void BM_DecodeNewMessageUpdates(benchmark::State& state) {
    // Frames are built once, outside the timed loop, so their construction is not measured.
    const auto frames = newMessageFrames(100'000);
    std::size_t bytes = 0;
    for (const auto& f : frames) bytes += f.size();
    for (auto _ : state) {
        std::size_t ok = 0;
        for (const auto& frame : frames) {
            // The Engine.IO layer takes off the packet type, and its data goes on to the Socket.IO
            // decoder.
            const auto eio = eio::decodePacket(frame);
            const auto sio = sio::decodePacket(eio->data);
            // A frame counts only if Socket.IO decoding succeeded and its payload array has
            // exactly the three elements each built frame carries.
            ok += sio && sio->data.get_array().size() == 3;
        }
        // A single failing frame marks the whole run as an error, so no timing is reported for a
        // decode that does not work.
        if (ok != frames.size()) state.SkipWithError("a frame did not decode");
        benchmark::DoNotOptimize(ok);
    }
    // Items are iterations times 100,000 frames, so the reported rate is in frames. Bytes use the
    // total summed before the loop.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DecodeNewMessageUpdates)->Unit(benchmark::kMillisecond);

void BM_EncodeRpcCall(benchmark::State& state) {
    boost::json::object call{{"method", "cmsess1q7:bash"}, {"params", std::string(600, 'Q')}};
    for (auto _ : state) {
        // The packet is built inside the loop, so building the event array is timed along with the
        // two encodes.
        sio::Packet p{sio::PacketType::event, "/", 17, boost::json::array{"rpc-call", call}};
        // The Socket.IO packet is encoded first, and its text becomes the data of an Engine.IO
        // message packet.
        benchmark::DoNotOptimize(eio::encodePacket({eio::PacketType::message, sio::encodePacket(p), false}));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_EncodeRpcCall);

}  // namespace
