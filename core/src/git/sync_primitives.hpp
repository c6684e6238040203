// The queue primitives the git area runs on: the sync engine's coalescing
// single-flight queue and its one-permit lock.
#pragma once

#include "sync/async_lock.hpp"
#include "sync/invalidate_sync.hpp"

namespace quorvel::git {

using sync::AsyncLock;
using sync::InvalidateSync;

}  // namespace quorvel::git
