// Holders for key material that wipe their bytes when they die, so secrets do
// not linger in freed memory. Copies are allowed (each copy wipes itself);
// nothing here prints or formats its contents.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <vector>

namespace quorvel::crypto {

template <std::size_t N>
class SecretArray {
public:
    SecretArray() noexcept { bytes_.fill(0); }
    explicit SecretArray(std::span<const std::uint8_t, N> bytes) noexcept { std::memcpy(bytes_.data(), bytes.data(), N); }
    SecretArray(const SecretArray& other) noexcept { std::memcpy(bytes_.data(), other.bytes_.data(), N); }
    SecretArray& operator=(const SecretArray& other) noexcept {
        std::memcpy(bytes_.data(), other.bytes_.data(), N);
        return *this;
    }
    ~SecretArray() { sodium_memzero(bytes_.data(), N); }

    // Absent unless `bytes` has exactly N bytes.
    static std::optional<SecretArray> fromBytes(std::span<const std::uint8_t> bytes) {
        if (bytes.size() != N) return std::nullopt;
        return SecretArray(std::span<const std::uint8_t, N>(bytes.data(), N));
    }

    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    static constexpr std::size_t size() noexcept { return N; }
    std::span<const std::uint8_t, N> bytes() const noexcept { return std::span<const std::uint8_t, N>(bytes_); }
    std::span<std::uint8_t, N> mutableBytes() noexcept { return std::span<std::uint8_t, N>(bytes_); }

    // Constant time, so comparing keys leaks nothing through timing.
    friend bool operator==(const SecretArray& a, const SecretArray& b) noexcept {
        return sodium_memcmp(a.bytes_.data(), b.bytes_.data(), N) == 0;
    }

private:
    std::array<std::uint8_t, N> bytes_;
};

// A 32-byte secret: account secret, data key, seed, chain code, private key.
using Key = SecretArray<32>;

// Public keys are not secret and travel freely.
using PublicKey = std::array<std::uint8_t, 32>;

// Allocator that wipes every block before handing it back, including the old
// block when a vector grows.
template <typename T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept {
        sodium_memzero(p, n * sizeof(T));
        ::operator delete(p);
    }
    template <typename U>
    bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// Variable-length secret bytes (for example a just-opened data key).
using SecureBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

}  // namespace quorvel::crypto
