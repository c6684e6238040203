// Runs one awaitable to completion on a fresh io_context and returns its result
// (or rethrows its exception).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <type_traits>

namespace quorvel::test {

template <class T>
T runSync(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { error = e; });
        io.restart();
        io.run();
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<T> result;
        boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
            error = e;
            if (!e) result = std::move(value);
        });
        io.restart();
        io.run();
        if (error) std::rethrow_exception(error);
        return std::move(*result);
    }
}

}  // namespace quorvel::test
