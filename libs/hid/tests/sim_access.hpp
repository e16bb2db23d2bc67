/*
 * Implements the platform HID interface on top of a simulated world: enumerating lists its
 * interfaces, and opening one yields a reader and a writer that share a single simulator handle.
 * Incoming reports and the disconnection notice travel through one queue per open, so a reader
 * gets them in the order they were sent. Writes go straight to the handle and finish before
 * begin_write returns. A mutex guards the lists of queue senders.
 */
#pragma once
// An in-process HID access layer over the simulator's device models, so the library runs
// against the same byte-level devices as the end-to-end tests, without a socket.

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "velmora/base/queue.hpp"
#include "velmora/platform/hid.hpp"
#include "velmora/sim/world.hpp"

namespace velmora::hid::testing {

// The hotplug callback and every writer hold a plain pointer to this object, so it must outlive
// its writers, and the world must outlive it in turn.
class SimHidAccess final : public platform::HidAccess {
  public:
    // Like the platform's layers, it tells every open of an interface that is unplugged.
    explicit SimHidAccess(sim::World& world)
        : world_(world), removals_(world.subscribe_hotplug([this](const sim::HotplugEvent& e) {
              if (e.kind == sim::HotplugEvent::Kind::Removed) announce_removal(e.info.id);
          })) {}

    std::expected<std::vector<platform::HidDeviceInfo>, platform::HidError> enumerate() override {
        enumerations.fetch_add(1);
        if (fail_enumeration.load())
            return std::unexpected(platform::HidError::message("enumeration failed"));
        std::vector<platform::HidDeviceInfo> out;
        for (const auto& iface : world_.interfaces()) {
            const auto& i = iface->info();
            out.push_back({i.name, i.manufacturer, i.serial, i.id, i.vendor_id, i.product_id,
                           i.usage_page, i.usage});
        }
        return out;
    }

    std::expected<platform::HidOpened, platform::HidError> open(
        const platform::HidDeviceInfo& info) override {
        // Counts attempts, including those that end in not_connected or a failed open.
        opens.fetch_add(1);
        auto iface = world_.find(info.id);
        if (!iface) return std::unexpected(platform::HidError::not_connected());
        auto [tx, rx] = base::make_unbounded_queue<Input>();
        {
            std::lock_guard lock(mutex_);
            // Closed queues are dropped here, on the next open, so repeated opens don't pile up
            // dead senders.
            std::erase_if(readers_, [](const auto& r) { return r.second.is_closed(); });
            // Registered before the interface is opened, so a removal that falls between the two
            // steps still reaches the reader. This is a copy of the sender; the original moves
            // into the report callback below.
            readers_.emplace_back(info.id, tx);
        }
        auto handle =
            iface->open([tx = std::move(tx)](sim::Bytes report) { tx.send(std::move(report)); });
        if (!handle) return std::unexpected(convert(handle.error()));
        // Reader and writer share the handle, so it lives until both are gone.
        std::shared_ptr<sim::Handle> shared(std::move(*handle));
        platform::HidOpened opened;
        opened.reader = std::make_unique<Reader>(std::move(rx), shared);
        opened.writer = std::make_unique<Writer>(shared, this);
        return opened;
    }

    base::QueueReceiver<platform::HotplugEvent> watch_hotplug() override {
        auto [tx, rx] = base::make_unbounded_queue<platform::HotplugEvent>();
        std::lock_guard lock(mutex_);
        hotplug_senders_.push_back(std::move(tx));
        // rx is a structured binding, which a plain return would not move implicitly.
        return std::move(rx);
    }

    // Called after every successful write (on the writer's thread), e.g. to inject reports.
    std::function<void(std::uint64_t interface_id, const platform::HidReport&)> on_write;

    std::atomic<int> enumerations{0};
    std::atomic<int> opens{0};
    std::atomic<bool> fail_enumeration{false};

  private:
    using Input = std::expected<platform::HidReport, platform::HidError>;

    // One interface may be opened several times, so all entries with the id are told, not just the
    // first.
    void announce_removal(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        for (const auto& [opened, tx] : readers_)
            if (opened == id) tx.send(std::unexpected(platform::HidError::disconnected()));
    }

    static platform::HidError convert(const sim::HidError& e) {
        switch (e.kind) {
            case sim::HidError::Kind::Disconnected:
                return platform::HidError::disconnected();
            case sim::HidError::Kind::NotConnected:
                return platform::HidError::not_connected();
            case sim::HidError::Kind::Message:
                break;
        }
        return platform::HidError::message(e.message);
    }

    class Reader final : public platform::HidReader {
      public:
        Reader(base::QueueReceiver<Input> rx, std::shared_ptr<sim::Handle> handle)
            : rx_(std::move(rx)), handle_(std::move(handle)) {}
        asio::awaitable<Input> read() override {
            // The first error, or the end of the queue turned into a disconnection, sets ended_,
            // so the failure is returned once and later reads wait instead.
            if (!ended_) {
                auto item = co_await rx_.receive();
                if (item && item->has_value()) co_return std::move(*item);
                ended_ = true;
                co_return item ? std::move(*item)
                               : std::unexpected(platform::HidError::disconnected());
            }
            // Gone: nothing comes any more.
            asio::steady_timer forever(co_await asio::this_coro::executor,
                                       asio::steady_timer::time_point::max());
            // The wait has no reachable deadline; cancelling it makes use_awaitable throw, which
            // ends this coroutine.
            for (;;) co_await forever.async_wait(asio::use_awaitable);
        }

      private:
        base::QueueReceiver<Input> rx_;
        std::shared_ptr<sim::Handle> handle_;
        bool ended_ = false;
    };

    class Writer final : public platform::HidWriter {
      public:
        Writer(std::shared_ptr<sim::Handle> handle, SimHidAccess* access)
            : handle_(std::move(handle)), access_(access) {}
        void begin_write(platform::HidReport report, Done done) override {
            auto written = handle_->write(report);
            if (!written) return done(std::unexpected(convert(written.error())));
            // Runs before done, so whatever the hook changes is in place before the caller learns
            // that the write succeeded. Failed writes return above and skip it.
            if (access_->on_write) access_->on_write(handle_->info().id, report);
            done({});
        }

      private:
        std::shared_ptr<sim::Handle> handle_;
        SimHidAccess* access_;
    };

    sim::World& world_;
    std::mutex mutex_;
    std::vector<base::QueueSender<platform::HotplugEvent>> hotplug_senders_;
    std::vector<std::pair<std::uint64_t, base::QueueSender<Input>>> readers_;  // by interface id
    // Being last also means it is initialised after the mutex and the reader list that its
    // callback uses.
    std::unique_ptr<sim::HotplugSubscription> removals_;  // last: stops the callbacks first
};

}  // namespace velmora::hid::testing
