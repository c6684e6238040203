// Builders and a store on a fixed clock for the store tests.
#pragma once

#include "persistence/device_persistence.hpp"
#include "store/store.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <memory>
#include <string>

namespace quorvel::store::testing {

// 2026-03-10 12:00:00 UTC.
inline constexpr double kNoon = 1773144000000.0;
// Times are milliseconds, so kHour is 3'600'000 and kDay 86'400'000, and a test can place a time
// at kNoon - kDay for the day before.
inline constexpr double kMinute = 60'000.0;
inline constexpr double kHour = 60 * kMinute;
inline constexpr double kDay = 24 * kHour;

// activeAt is set equal to updatedAt, and the metadata path is built from the id, so session("a")
// has path "/work/a".
inline Session session(std::string id, bool active = false, double updatedAt = kNoon, double createdAt = 0) {
    Session s;
    s.id = std::move(id);
    s.active = active;
    s.updatedAt = updatedAt;
    s.createdAt = createdAt;
    s.activeAt = updatedAt;
    s.metadata = json::object{{"path", "/work/" + s.id}, {"host", "box"}};
    return s;
}

// The machine's metadata host is its own id, so machine("m1", true) has host "m1".
inline Machine machine(std::string id, bool active, double createdAt = 0) {
    Machine m;
    m.id = std::move(id);
    m.active = active;
    m.createdAt = createdAt;
    m.metadata = json::object{{"host", m.id}};
    return m;
}

// `store` is declared after io, now and persistence, so make() finds them already built when the
// member initializer calls it.
struct StoreFixture {
    boost::asio::io_context io;
    double now = kNoon;
    persistence::DevicePersistence persistence{persistence::KvStore::openInMemory()};
    std::unique_ptr<Store> store = make();

    std::unique_ptr<Store> make() {
        Store::Options options;
        options.executor = io.get_executor();
        options.persistence = &persistence;
        // The calendar reads `now` through `this` on every call, so a test moves the store's clock
        // by assigning now, with no rebuild.
        options.calendar = Calendar::fixed([this] { return now; }, 0);
        options.ownUserId = [] { return std::string("me"); };
        return std::make_unique<Store>(std::move(options));
    }
    // A new page load on the same device.
    void restart() { store = make(); }
};

}  // namespace quorvel::store::testing
