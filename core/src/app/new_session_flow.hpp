// What the app keeps of the new-session screen between calls.
#pragma once

#include "app/core_app.hpp"
#include "newsession/new_session.hpp"

#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>

namespace quorvel::app {

struct CoreApp::NewSessionFlow {
    newsession::State state;
    std::unique_ptr<boost::asio::steady_timer> draftTimer;
    // Bumped with every change of machine, so a late answer for the previous one is dropped.
    std::uint64_t machineGeneration = 0;
};

}  // namespace quorvel::app
