#pragma once
// Helpers for the platform tests: temporary folders, running one awaitable to its end,
// and a read that is expected to pend until it is cancelled.

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>

#include "velmora/platform/hid.hpp"

namespace velmora::platform::testing {

class TempDir {
  public:
    TempDir() {
        std::random_device rd;
        // Short: Unix socket paths inside must fit in sun_path.
        path_ = std::filesystem::temp_directory_path() /
                ("vp-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 1000000));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// A bound for waits that should end quickly; it only turns a hang into a failure.
inline constexpr auto kPatience = std::chrono::seconds(10);

template <class T>
std::optional<T> run_awaitable(asio::awaitable<T> operation) {
    asio::io_context ctx;
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(ctx, std::move(operation), [&](std::exception_ptr e, T value) {
        if (e)
            failure = e;
        else
            out = std::move(value);
    });
    ctx.run_for(kPatience);
    if (failure) std::rethrow_exception(failure);
    return out;
}

inline std::expected<HidReport, HidError> read_one(HidReader& reader) {
    auto r = run_awaitable(reader.read());
    if (!r) {
        ADD_FAILURE() << "read did not complete";
        return std::unexpected(HidError::other("read did not complete"));
    }
    return std::move(*r);
}

inline std::expected<void, HidError> write_one(HidWriter& writer, HidReport report) {
    auto r = run_awaitable(writer.write(std::move(report)));
    if (!r) {
        ADD_FAILURE() << "write did not complete";
        return std::unexpected(HidError::other("write did not complete"));
    }
    return std::move(*r);
}

// The read stays pending while the context runs for a while, and ends with
// operation_aborted once cancelled.
inline void expect_read_pends_until_cancelled(HidReader& reader) {
    asio::io_context ctx;
    asio::cancellation_signal cancel;
    bool done = false;
    std::error_code aborted;
    asio::co_spawn(
        ctx, reader.read(),
        asio::bind_cancellation_slot(cancel.slot(),
                                     [&](std::exception_ptr e, std::expected<HidReport, HidError>) {
                                         done = true;
                                         if (!e) return;
                                         try {
                                             std::rethrow_exception(e);
                                         } catch (const std::system_error& err) {
                                             aborted = err.code();
                                         }
                                     }));
    ctx.run_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(done) << "the read completed instead of pending";
    cancel.emit(asio::cancellation_type::terminal);
    ctx.run_for(kPatience);
    EXPECT_TRUE(done);
    EXPECT_EQ(aborted, asio::error::operation_aborted);
}

// Polls `condition` until it holds or patience runs out.
template <class F>
bool eventually(F condition) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

}  // namespace velmora::platform::testing
