// Storage for JSON values that are built together and dropped together.
//
// Bump allocation in chunks of 64 KB taken from the heap; a request too large
// for a chunk gets a block of its own. Chunks stay below the allocator's mmap
// threshold, so the chunks of one batch are mostly memory the last batch gave
// back rather than fresh pages to fault in (a monotonic resource doubles its
// blocks into the megabytes, and those come and go as mappings). Nothing is
// freed item by item: values in it skip their destructors' walks.
#pragma once

#include <boost/json/memory_resource.hpp>

#include <cstddef>
#include <type_traits>
#include <vector>

namespace quorvel::encoding {

class JsonArena final : public boost::json::memory_resource {
public:
    static constexpr std::size_t kChunk = 64 * 1024;

    JsonArena() = default;
    ~JsonArena() override;
    JsonArena(const JsonArena&) = delete;
    JsonArena& operator=(const JsonArena&) = delete;

private:
    void* do_allocate(std::size_t bytes, std::size_t align) override;
    void do_deallocate(void*, std::size_t, std::size_t) override {}
    bool do_is_equal(const boost::json::memory_resource& other) const noexcept override { return this == &other; }

    std::vector<void*> blocks_;
    char* chunk_ = nullptr;
    std::size_t used_ = kChunk;
};

}  // namespace quorvel::encoding

template <>
struct boost::json::is_deallocate_trivial<quorvel::encoding::JsonArena> : std::true_type {};
