// The voice assistant inside the app: the page that pressed the microphone
// button hosts the voice service's client library and is the assistant's
// transport; the core drives it with `voice.command` events and hears back
// through `voice.report` and `voice.tool`.
#pragma once

#include "bridge/bridge.hpp"
#include "voice/assistant.hpp"

#include <memory>
#include <optional>
#include <string>

namespace quorvel::app {

class BridgeVoiceTransport : public voice::VoiceTransport {
public:
    explicit BridgeVoiceTransport(bridge::Bridge& bridge) : bridge_(bridge) {}
    bridge::ClientId host = 0;

    std::string kind = "service";  // or "fake", the developer screen's choice

    void start(const voice::StartOptions& options) override {
        send(boost::json::object{{"op", "start"}, {"options", options.toJson()}, {"transport", kind}});
    }
    void end() override { send(boost::json::object{{"op", "end"}}); }
    void sendTextMessage(const std::string& text) override {
        send(boost::json::object{{"op", "sendText"}, {"text", text}});
    }
    void sendContextualUpdate(const std::string& text) override {
        send(boost::json::object{{"op", "sendContext"}, {"text", text}});
    }

private:
    void send(boost::json::object command) {
        if (host) bridge_.publishTo(host, "voice.command", std::move(command));
    }
    bridge::Bridge& bridge_;
};

// The developer screen's choices, kept beside the server address so a sign-out keeps them.
struct VoiceSettings {
    std::string agentId;              // empty: the build's
    std::string transport = "service";  // "fake": the scripted stand-in of the tests
};

struct VoiceHost {
    explicit VoiceHost(bridge::Bridge& bridge, voice::VoiceEnvironment env)
        : transport(bridge), assistant(std::move(env)) {}
    BridgeVoiceTransport transport;
    voice::VoiceAssistant assistant;
    std::optional<VoiceSettings> settings;  // read on first use
};

}  // namespace quorvel::app
