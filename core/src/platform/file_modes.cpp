/*
 * Narrows the umask to 077 and records, once, the mask it replaced. -1 means not narrowed yet, so
 * launchFileMask gives nothing; the compare-exchange keeps later calls from recording 077.
 */
#include "platform/file_modes.hpp"

#include <sys/stat.h>

#include <atomic>

namespace quorvel::platform {

namespace {
std::atomic<int> launchMask{-1};
}  // namespace

void usePrivateFileModes() {
    mode_t previous = ::umask(077);
    int expected = -1;
    launchMask.compare_exchange_strong(expected, static_cast<int>(previous));
}

std::optional<mode_t> launchFileMask() {
    int mask = launchMask.load();
    return mask < 0 ? std::nullopt : std::optional<mode_t>(static_cast<mode_t>(mask));
}

}  // namespace quorvel::platform
