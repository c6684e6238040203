/*
 * Bump allocator. do_allocate rounds used_ up to the requested alignment inside the current chunk
 * and opens a new 64 KB chunk when the request would run past its end. A large or over-aligned
 * request gets its own block. Every block is listed in blocks_, and all of them are freed together
 * in the destructor.
 */
#include "encoding/json_arena.hpp"

#include <cstdlib>
#include <new>

namespace quorvel::encoding {

namespace {

void* heapBlock(std::size_t bytes, std::size_t align) {
    void* p = align <= alignof(std::max_align_t) ? std::malloc(bytes)
                                                 : std::aligned_alloc(align, (bytes + align - 1) / align * align);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

JsonArena::~JsonArena() {
    for (void* b : blocks_) std::free(b);
}

void* JsonArena::do_allocate(std::size_t bytes, std::size_t align) {
    // Rounds up to a power-of-two alignment, e.g. used_ 10 at align 8 gives 16. used_ starts at
    // kChunk and chunk_ at null, so the first call always opens a chunk.
    std::size_t at = (used_ + align - 1) & ~(align - 1);
    if (at + bytes > kChunk || chunk_ == nullptr) {
        // Room first: a failed push_back must not leak the block.
        if (blocks_.size() == blocks_.capacity()) blocks_.reserve(blocks_.size() * 2 + 16);
        // A request over 16 KB gets its own block and leaves chunk_ and used_ unchanged, so later
        // small requests keep filling the current chunk.
        if (bytes > kChunk / 4 || align > alignof(std::max_align_t)) {
            void* own = heapBlock(bytes, align);
            blocks_.push_back(own);
            return own;
        }
        chunk_ = static_cast<char*>(heapBlock(kChunk, alignof(std::max_align_t)));
        blocks_.push_back(chunk_);
        at = 0;
    }
    used_ = at + bytes;
    return chunk_ + at;
}

}  // namespace quorvel::encoding
