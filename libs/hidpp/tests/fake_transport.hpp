#pragma once
// An in-process ReportTransport for tests: input reports are pushed by the test (or by a
// responder called on every written report), written reports are recorded, and knobs make
// writes fail or hang, reads fail, and set the report kinds or the report descriptor.

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "hidpp/channel.hpp"
#include "hidpp/transport.hpp"
#include "software_id_testing.hpp"
#include "velmora/base/queue.hpp"

namespace hidpp::testing {

using Bytes = std::vector<std::uint8_t>;

// "10 FF 81 02" -> {0x10, 0xFF, 0x81, 0x02}; spaces are optional between byte pairs.
inline Bytes hex(std::string_view text) { return bytes_of_hex(text); }

struct FakeError : TransportErrorObject {
    explicit FakeError(std::string text) : text(std::move(text)) {}
    std::string display() const override { return text; }
    std::string debug() const override { return "FakeError(" + text + ")"; }
    std::string text;
};

inline BoxedError fake_error(std::string text = "fake failure") {
    return std::make_shared<FakeError>(std::move(text));
}

class FakeTransport : public ReportTransport {
  public:
    // Called inside write_report, on the writing thread, with the written report. Typically
    // pushes the device's answer with push_input. Calls overlap when several threads write.
    using Responder = std::function<void(std::span<const std::uint8_t> report, FakeTransport&)>;

    explicit FakeTransport(std::optional<ReportKinds> kinds = ReportKinds{true, true},
                           std::uint16_t vendor_id = 0x046d, std::uint16_t product_id = 0xc548)
        : kinds_(kinds), vendor_id_(vendor_id), product_id_(product_id) {
        auto [tx, rx] = velmora::base::make_unbounded_queue<Item>();
        input_tx_ = std::move(tx);
        input_rx_ = std::move(rx);
    }

    // --- input side (any thread) ---
    void push_input(Bytes report) { input_tx_.send(Item{std::move(report)}); }
    void push_read_error(BoxedError error = fake_error("read failed")) {
        input_tx_.send(Item{std::move(error)});
    }
    // While set, every read fails at once without waiting.
    void set_reads_fail(bool fail) { reads_fail_ = fail; }
    // read_report calls started so far.
    std::size_t read_calls() const { return read_calls_.load(); }
    bool wait_for_read_calls(std::size_t n,
                             std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        return wait([&] { return read_calls_.load() >= n; }, timeout);
    }

    // --- output side ---
    void set_responder(Responder responder) {
        std::lock_guard lock(mutex_);
        responder_ = responder ? std::make_shared<Responder>(std::move(responder)) : nullptr;
    }
    // Every write fails with `error` (none: writes succeed again).
    void set_write_error(BoxedError error) {
        std::lock_guard lock(mutex_);
        write_error_ = std::move(error);
    }
    // Writes wait until cancelled.
    void set_writes_hang(bool hang) { writes_hang_ = hang; }
    // Off: writes are offered only as awaitables, as a transport whose writes wait.
    void set_writes_at_once(bool at_once) { writes_at_once_ = at_once; }
    std::vector<Bytes> written() const {
        std::lock_guard lock(mutex_);
        return written_;
    }
    std::size_t write_count() const {
        std::lock_guard lock(mutex_);
        return written_.size();
    }
    bool wait_for_writes(std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        return wait([&] { return written_.size() >= n; }, timeout);
    }

    // --- descriptor path ---
    void set_report_kinds(std::optional<ReportKinds> kinds) { kinds_ = kinds; }
    void set_descriptor(Bytes descriptor) {
        std::lock_guard lock(mutex_);
        descriptor_ = std::move(descriptor);
    }
    void set_descriptor_error(BoxedError error) {
        std::lock_guard lock(mutex_);
        descriptor_ = std::move(error);
    }

    // --- ReportTransport ---
    std::uint16_t vendor_id() const override { return vendor_id_; }
    std::uint16_t product_id() const override { return product_id_; }
    std::optional<ReportKinds> report_kinds() const override { return kinds_; }

    asio::awaitable<std::expected<void, BoxedError>> write_report(
        std::span<const std::uint8_t> report) override {
        auto [responder, error] = record_write(report);
        if (writes_hang_) {
            asio::steady_timer forever(co_await asio::this_coro::executor,
                                       asio::steady_timer::time_point::max());
            co_await forever.async_wait(asio::use_awaitable);  // throws when cancelled
        }
        co_return finish_write(report, responder, error);
    }
    // Hanging writes, and every write while writes at once are off, wait in write_report.
    bool begin_write_report(std::span<const std::uint8_t> report, WriteDone& done) override {
        if (writes_hang_ || !writes_at_once_) return false;
        auto [responder, error] = record_write(report);
        auto outcome = finish_write(report, responder, error);
        if (hold_writes_) {
            std::lock_guard lock(mutex_);
            held_.emplace_back(std::move(done), std::move(outcome));
            return true;
        }
        std::move(done)(std::move(outcome));
        return true;
    }
    // While set, writes carried out at once report their outcome only when released.
    void set_hold_writes(bool hold) { hold_writes_ = hold; }
    // Reports the held writes' outcomes, on the calling thread; a given error replaces them.
    std::size_t release_held_writes(BoxedError error = nullptr) {
        std::vector<std::pair<WriteDone, std::expected<void, BoxedError>>> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(held_);
        }
        for (auto& [done, outcome] : held) {
            if (error) outcome = std::unexpected(error);
            done(std::move(outcome));
        }
        return held.size();
    }

    asio::awaitable<std::expected<std::size_t, BoxedError>> read_report(
        std::span<std::uint8_t> buffer) override {
        {
            std::lock_guard lock(mutex_);  // so a waiter cannot miss the wake-up
            ++read_calls_;
        }
        cv_.notify_all();
        if (reads_fail_) co_return std::unexpected(fake_error("read failed"));
        auto item = co_await input_rx_.receive();
        if (!item) co_return std::unexpected(fake_error("disconnected"));
        if (auto* error = std::get_if<BoxedError>(&item->value)) co_return std::unexpected(*error);
        const auto& bytes = std::get<Bytes>(item->value);
        const std::size_t n = std::min(bytes.size(), buffer.size());
        std::copy_n(bytes.begin(), n, buffer.begin());
        co_return n;
    }

    asio::awaitable<std::expected<std::size_t, BoxedError>> get_report_descriptor(
        std::span<std::uint8_t> buffer) override {
        std::variant<Bytes, BoxedError> descriptor;
        {
            std::lock_guard lock(mutex_);
            descriptor = descriptor_;
        }
        if (auto* error = std::get_if<BoxedError>(&descriptor)) co_return std::unexpected(*error);
        const auto& bytes = std::get<Bytes>(descriptor);
        const std::size_t n = std::min(bytes.size(), buffer.size());
        std::copy_n(bytes.begin(), n, buffer.begin());
        co_return n;
    }

  private:
    // The responder is shared, so a stateful responder keeps its state.
    std::pair<std::shared_ptr<Responder>, BoxedError> record_write(
        std::span<const std::uint8_t> report) {
        std::pair<std::shared_ptr<Responder>, BoxedError> out;
        {
            std::lock_guard lock(mutex_);
            written_.emplace_back(report.begin(), report.end());
            out = {responder_, write_error_};
        }
        cv_.notify_all();
        return out;
    }
    std::expected<void, BoxedError> finish_write(std::span<const std::uint8_t> report,
                                                 const std::shared_ptr<Responder>& responder,
                                                 const BoxedError& error) {
        if (error) return std::unexpected(error);
        if (responder) (*responder)(report, *this);
        return {};
    }

    struct Item {
        std::variant<Bytes, BoxedError> value;
    };

    template <class Pred>
    bool wait(Pred pred, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, pred);
    }

    std::optional<ReportKinds> kinds_;
    std::uint16_t vendor_id_;
    std::uint16_t product_id_;
    velmora::base::QueueSender<Item> input_tx_;
    velmora::base::QueueReceiver<Item> input_rx_;
    std::atomic<bool> reads_fail_{false};
    std::atomic<bool> writes_hang_{false};
    std::atomic<bool> writes_at_once_{true};
    std::atomic<std::size_t> read_calls_{0};
    std::atomic<bool> hold_writes_{false};

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::shared_ptr<Responder> responder_;
    BoxedError write_error_;
    std::vector<Bytes> written_;
    std::vector<std::pair<WriteDone, std::expected<void, BoxedError>>> held_;
    std::variant<Bytes, BoxedError> descriptor_{Bytes{}};
};

// A listener that records what it sees; the callback owns the record, never the channel.
class RecordingListener {
  public:
    struct Seen {
        HidppMessage message;
        bool consumed;
    };

    Listener callback() const {
        return [state = state_](const HidppMessage& message, bool consumed) {
            {
                std::lock_guard lock(state->mutex);
                state->seen.push_back(Seen{message, consumed});
            }
            state->cv.notify_all();
        };
    }
    std::vector<Seen> seen() const {
        std::lock_guard lock(state_->mutex);
        return state_->seen;
    }
    bool wait_for(std::size_t n,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        std::unique_lock lock(state_->mutex);
        return state_->cv.wait_for(lock, timeout, [&] { return state_->seen.size() >= n; });
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<Seen> seen;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Runs one awaitable to completion on a fresh single-threaded context.
template <class T>
T run_sync(asio::awaitable<T> awaitable) {
    asio::io_context context(1);
    auto future = asio::co_spawn(context, std::move(awaitable), asio::use_future);
    context.run();
    return future.get();
}

// A channel over `transport`; nullptr when construction fails.
inline std::shared_ptr<HidppChannel> open_fake_channel(std::shared_ptr<ReportTransport> transport,
                                                       ChannelOptions options = {}) {
    auto created = run_sync(HidppChannel::create(std::move(transport), options));
    return created ? *created : nullptr;
}

}  // namespace hidpp::testing
