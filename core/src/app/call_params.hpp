// Reading a bridge call's parameters; a missing or mistyped one is the caller's fault.
#pragma once

#include "bridge/bridge.hpp"

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace quorvel::app {

inline const boost::json::value& param(const bridge::Call& call, std::string_view name) {
    const boost::json::value* value = call.params.is_object() ? call.params.as_object().if_contains(name) : nullptr;
    if (!value) throw bridge::BridgeError("Missing parameter: " + std::string(name));
    return *value;
}

inline std::string stringParam(const bridge::Call& call, std::string_view name) {
    const boost::json::value& value = param(call, name);
    if (!value.is_string()) throw bridge::BridgeError("Parameter " + std::string(name) + " must be a string");
    return std::string(value.as_string());
}

}  // namespace quorvel::app
