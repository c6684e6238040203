// TLS settings shared by every outgoing connection of the core: peers are always
// verified (chain against the system's trust store, and the host name).
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

namespace quorvel::net {

// A client context that verifies peers against the system trust store. `extraCaPem`
// adds one more trusted authority (used by tests that run their own CA); it never
// turns verification off.
std::shared_ptr<boost::asio::ssl::context> makeTlsContext(const std::string& extraCaPem = {});

}  // namespace quorvel::net
