// HID interfaces served by the simulator (velmora-sim) over its socket.

#include "velmora/platform/hid_backends.hpp"

#if VELMORA_SIMULATOR

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include "input_fanout.hpp"
#include "sim_connection.hpp"
#include "velmora/base/log.hpp"

namespace velmora::platform {

namespace detail {
namespace {

using nlohmann::json;
constexpr std::string_view kLog = "velmora::platform::sim";

// Writes two lowercase digits per byte, high nibble first, so the bytes 0x0A 0xFF become "0aff".
std::string to_hex(const HidReport& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

// Reverses to_hex and also accepts uppercase digits. Odd length or a character outside the hex
// digits gives nullopt for the whole text, not a shortened report; an empty text gives an empty
// report.
std::optional<HidReport> from_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    HidReport out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The shift binds tighter than the or: for "a5", 10 << 4 is 160, and 160 | 5 is 165, which
        // is 0xA5.
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

// Gives nullopt when the field is missing, negative, fractional or not a number.
std::optional<std::uint16_t> u16_field(const json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
    // Read at 64 bits before the range check, because a direct read as 16 bits would turn 65536
    // into 0 and let it pass.
    const auto value = it->get<std::uint64_t>();
    if (value > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// The outer optional says whether the field is acceptable, the inner one whether it has a value. A
// missing or null field gives an engaged outer optional with nothing inside; a number, say, gives
// an empty outer one.
std::optional<std::optional<std::string>> optional_text(const json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return std::nullopt;
    return std::optional<std::string>{it->get<std::string>()};
}

// Id, name and the four 16-bit numbers are required; manufacturer and serial may be missing or
// null, but a wrong type there rejects the device too.
std::optional<HidDeviceInfo> parse_device(const json& d) {
    if (!d.is_object()) return std::nullopt;
    const auto id = d.find("id");
    const auto name = d.find("name");
    if (id == d.end() || !id->is_number_unsigned() || name == d.end() || !name->is_string())
        return std::nullopt;
    auto manufacturer = optional_text(d, "manufacturer");
    auto serial = optional_text(d, "serial");
    auto vid = u16_field(d, "vendor_id"), pid = u16_field(d, "product_id");
    auto page = u16_field(d, "usage_page"), usage = u16_field(d, "usage");
    if (!manufacturer || !serial || !vid || !pid || !page || !usage) return std::nullopt;
    HidDeviceInfo info;
    info.name = name->get<std::string>();
    info.manufacturer = *manufacturer;
    info.serial = *serial;
    info.id = id->get<std::uint64_t>();
    info.vendor_id = *vid;
    info.product_id = *pid;
    info.usage_page = *page;
    info.usage = *usage;
    return info;
}

std::optional<std::uint64_t> u64_param(const json& params, const char* name) {
    const auto it = params.find(name);
    if (it == params.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

// The simulator's error texts for the two kinds it distinguishes.
HidError remote_error(const std::string& text) {
    if (text == "disconnected") return HidError::disconnected();
    if (text == "not connected") return HidError::not_connected();
    return HidError::message(text);
}

// A timeout or a broken connection becomes a plain message here; only texts sent by the simulator
// can map to the disconnected and not-connected errors.
HidError request_error(const SimFailure& f) {
    if (f.kind == SimFailure::Kind::Remote) return remote_error(f.text);
    return HidError::message(f.text);
}

// One open of an interface as the simulator knows it. The handle number has meaning only together
// with the generation of the connection that issued it.
struct SimHandle {
    std::uint64_t generation;
    std::uint64_t handle;
    std::uint64_t device_id;
    InputFanout fanout;
    std::atomic<bool> gone{false};

    // The interface went away: every reader learns it once, then reads pend.
    void end() {
        // Set before the readers are told, so that code reacting to the disconnect error already
        // finds writes refused and closing silent.
        gone.store(true);
        fanout.finish(HidError::disconnected());
    }
};

class SimCore {
  public:
    // The handlers capture this and use the mutex and containers, which are constructed before
    // connection_ because they are declared before it.
    explicit SimCore(const SimulatedHidOptions& options)
        : connection_(options.socket_path, options.request_timeout,
                      SimConnection::Handlers{[this](std::uint64_t g, const std::string& e,
                                                     const json& p) { on_event(g, e, p); },
                                              [this](std::uint64_t g) { on_lost(g); }}) {}

    SimConnection& connection() { return connection_; }

    // velmora-sim announces every arrival and removal on the connection, so a list stays
    // true until the next announcement or the connection's end: at rest a scan asks nothing,
    // as the HID manager of a Mac answers from the set it keeps.
    std::expected<std::vector<HidDeviceInfo>, HidError> enumerate() {
        {
            // The generation check covers the gap between a connection being marked lost and
            // on_lost clearing the list: a list from a dead connection is not served in that time.
            std::lock_guard lock(mutex_);
            if (listing_ && connection_.is_connected(listing_->generation))
                return listing_->devices;
        }
        return ask<std::vector<HidDeviceInfo>>(
            "hid.enumerate", json::object(),
            [this](std::uint64_t generation,
                   SimReply reply) -> std::expected<std::vector<HidDeviceInfo>, HidError> {
                if (!reply) return std::unexpected(request_error(reply.error()));
                // On a reply that is not an object, find returns end(), so such an answer also
                // takes the malformed path.
                const auto devices = reply->find("devices");
                if (devices == reply->end() || !devices->is_array())
                    return std::unexpected(
                        HidError::message("malformed hid.enumerate answer from the simulator"));
                std::vector<HidDeviceInfo> out;
                for (const auto& d : *devices) {
                    // One unreadable entry costs only itself; the remaining devices are still
                    // listed.
                    if (auto info = parse_device(d))
                        out.push_back(std::move(*info));
                    else
                        VLOG_DEBUG(kLog, "ignored a malformed device from the simulator");
                }
                // On the reader thread: an announcement that follows this answer drops it.
                std::lock_guard lock(mutex_);
                listing_ = Listing{generation, out};
                return out;
            });
    }

    struct Opened {
        std::shared_ptr<SimHandle> handle;
        base::QueueReceiver<InputItem> queue;
    };

    std::expected<Opened, HidError> open(const HidDeviceInfo& info) {
        return ask<Opened>("hid.open", json{{"device", info.id}},
                           [this, id = info.id](std::uint64_t generation,
                                                SimReply reply) -> std::expected<Opened, HidError> {
                               if (!reply) return std::unexpected(request_error(reply.error()));
                               auto handle = u64_param(*reply, "handle");
                               if (!handle)
                                   return std::unexpected(HidError::message(
                                       "malformed hid.open answer from the simulator"));
                               // Registered here, on the reader thread, so that no input report
                               // after the answer can miss the new queue.
                               auto h = std::make_shared<SimHandle>();
                               h->generation = generation;
                               h->handle = *handle;
                               h->device_id = id;
                               // Subscribed before the handle enters handles_, so the queue is in
                               // place by the time on_event can find the handle.
                               auto queue = h->fanout.subscribe();
                               {
                                   std::lock_guard lock(mutex_);
                                   // The key pairs generation and handle, so handle 3 of
                                   // connection 1 and handle 3 of connection 2 are separate
                                   // entries.
                                   handles_[{generation, *handle}] = h;
                               }
                               return Opened{std::move(h), std::move(queue)};
                           });
    }

    // Called from ~SimOpen. The entry is erased first, so input still arriving for this handle
    // finds no target, whether or not a request follows.
    void close(const std::shared_ptr<SimHandle>& h) {
        {
            std::lock_guard lock(mutex_);
            handles_.erase({h->generation, h->handle});
        }
        // Once the interface has ended, the handle is just forgotten here and no request goes out.
        if (h->gone.load()) return;
        // Nobody waits for the answer, hence the empty callback. Passing the generation keeps the
        // request off a later connection, where the same number could name another open.
        connection_.request(
            "hid.close", json{{"handle", h->handle}}, [](std::uint64_t, SimReply) {},
            h->generation);
    }

    base::QueueReceiver<HotplugEvent> watch() {
        auto [tx, rx] = base::make_unbounded_queue<HotplugEvent>();
        // Done without holding mutex_, since connecting can take time and the reader thread needs
        // that mutex to handle events.
        auto generation = connection_.ensure_connected();
        if (!generation) {
            VLOG_DEBUG(kLog, "no hot-plug stream: the simulator is not reachable",
                       log::field("error", generation.error().text));
            return std::move(rx);  // closed
        }
        std::lock_guard lock(mutex_);
        // on_lost takes this mutex after marking the connection lost, so a watcher added
        // to a live connection is always dropped with it.
        if (connection_.is_connected(*generation)) watchers_.push_back(std::move(tx));
        return std::move(rx);
    }

  private:
    struct Listing {
        std::uint64_t generation;
        std::vector<HidDeviceInfo> devices;
    };

    // Sends `method` and waits for `take`, which turns the answer into the result on the
    // reader thread, in line with the events around it.
    template <class T>
    std::expected<T, HidError> ask(
        const std::string& method, json params,
        std::function<std::expected<T, HidError>(std::uint64_t, SimReply)> take) {
        // Shared with the callback, which may still be notifying or unlocking when the waiter has
        // its result and leaves; a slot on the waiter's stack could be gone by then.
        struct Slot {
            std::mutex mutex;
            std::condition_variable cv;
            std::optional<std::expected<T, HidError>> result;
        };
        // Must not be called on the reader thread, which would then wait for an answer that it has
        // to read itself. The caller must not hold mutex_ either, because `take` may lock it,
        // possibly on the caller's own thread when nothing was sent.
        auto slot = std::make_shared<Slot>();
        connection_.request(
            method, std::move(params),
            [slot, take = std::move(take)](std::uint64_t generation, SimReply reply) mutable {
                // Runs before the slot is locked, so the locks taken inside `take` are not nested
                // in the slot's mutex.
                auto result = take(generation, std::move(reply));
                std::lock_guard lock(slot->mutex);
                slot->result = std::move(result);
                slot->cv.notify_all();
            });
        std::unique_lock lock(slot->mutex);
        // The predicate covers a callback that ran before this point. The wait ends because the
        // connection runs each callback exactly once, with a failure if no answer comes in time.
        slot->cv.wait(lock, [&] { return slot->result.has_value(); });
        return std::move(*slot->result);
    }

    // Runs on the reader thread in arrival order, so it must not wait for an answer. Event names
    // not matched below are ignored.
    void on_event(std::uint64_t generation, const std::string& event, const json& params) {
        if (event == "hid.input") {
            auto handle = u64_param(params, "handle");
            const auto data = params.find("data");
            std::optional<HidReport> bytes;
            if (data != params.end() && data->is_string())
                bytes = from_hex(data->get<std::string>());
            if (!handle || !bytes) {
                VLOG_DEBUG(kLog, "ignored a malformed hid.input event");
                return;
            }
            // The shared pointer is copied under the lock and used after it, so a concurrent
            // close() can erase the entry without destroying the handle during the delivery.
            std::shared_ptr<SimHandle> h;
            {
                std::lock_guard lock(mutex_);
                auto it = handles_.find({generation, *handle});
                if (it != handles_.end()) h = it->second;
            }
            // Reports for an unknown handle, such as those still in flight after a close, are
            // dropped.
            if (h && !h->gone.load()) h->fanout.deliver(*bytes);
        } else if (event == "hid.added") {
            auto info = parse_device(params);
            if (!info) {
                VLOG_DEBUG(kLog, "ignored a malformed hid.added event");
                return;
            }
            // Cleared before the watchers are told: one that enumerates in response would
            // otherwise get the old list without this device.
            forget_listing();
            notify(HotplugEvent{HotplugEvent::Connected{std::move(*info)}});
        } else if (event == "hid.removed") {
            auto id = u64_param(params, "id");
            if (!id) return;
            // An interface can be open several times, each with its own handle, so this collects a
            // list. The entries stay in handles_ until close() erases them.
            std::vector<std::shared_ptr<SimHandle>> gone;
            {
                std::lock_guard lock(mutex_);
                for (auto& [key, h] : handles_)
                    if (key.first == generation && h->device_id == *id) gone.push_back(h);
            }
            // The opens end before the watchers hear of the removal, so whoever receives the event
            // finds those handles already refusing writes.
            for (auto& h : gone) h->end();
            forget_listing();
            notify(HotplugEvent{HotplugEvent::Disconnected{*id}});
        }
    }

    void on_lost(std::uint64_t generation) {
        // Both lists are filled under the lock but used and destroyed after it, so ending the
        // readers and closing the streams happens without mutex_ held.
        std::vector<std::shared_ptr<SimHandle>> gone;
        std::vector<base::QueueSender<HotplugEvent>> watchers;
        {
            std::lock_guard lock(mutex_);
            for (auto& [key, h] : handles_)
                if (key.first == generation) gone.push_back(h);
            watchers.swap(watchers_);
            listing_.reset();
        }
        // The devices went away with the simulator.
        for (auto& h : gone) h->end();
        // Dropping the senders closes the hot-plug streams.
    }

    void forget_listing() {
        std::lock_guard lock(mutex_);
        listing_.reset();
    }

    void notify(const HotplugEvent& event) {
        std::lock_guard lock(mutex_);
        // The predicate does the sending: every watcher gets the event, and those whose send fails
        // are removed in the same pass.
        std::erase_if(watchers_, [&](const auto& tx) { return !tx.send(event); });
    }

    // Guards the two containers and the listing below; it is taken by callers' threads and by the
    // reader thread.
    std::mutex mutex_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::shared_ptr<SimHandle>> handles_;
    std::vector<base::QueueSender<HotplugEvent>> watchers_;
    std::optional<Listing> listing_;
    // Last: destroyed first, which stops the reader thread before the state above goes.
    SimConnection connection_;
};

// Shared by the reader and the writer of one open; closes the handle when both are gone.
struct SimOpen {
    SimOpen(std::shared_ptr<SimCore> c, std::shared_ptr<SimHandle> h)
        : core(std::move(c)), handle(std::move(h)) {}
    // A copy would close the same handle a second time when destroyed.
    SimOpen(const SimOpen&) = delete;
    SimOpen& operator=(const SimOpen&) = delete;
    ~SimOpen() { core->close(handle); }

    std::shared_ptr<SimCore> core;
    std::shared_ptr<SimHandle> handle;
};

class SimWriter final : public HidWriter {
  public:
    explicit SimWriter(std::shared_ptr<SimOpen> open) : open_(std::move(open)) {}

    // Calls `done` once on each path: at once on the caller's thread when the write is refused
    // here, otherwise from the request's callback, which is normally on the reader thread.
    void begin_write(HidReport report, Done done) override {
        if (report.empty())
            return done(std::unexpected(HidError::message("an output report needs its report id")));
        const auto& h = open_->handle;
        if (h->gone.load()) return done(std::unexpected(HidError::disconnected()));
        open_->core->connection().request(
            "hid.write", json{{"handle", h->handle}, {"data", to_hex(report)}},
            [done = std::move(done)](std::uint64_t, SimReply reply) mutable {
                if (reply) {
                    done(WriteResult{});
                } else if (reply.error().kind == SimFailure::Kind::Connection) {
                    // A connection that breaks takes its devices with it, so the writer reports
                    // the same error as the readers get; a timeout stays a plain message.
                    done(std::unexpected(HidError::disconnected()));
                } else {
                    done(std::unexpected(request_error(reply.error())));
                }
            },
            h->generation);
    }

  private:
    std::shared_ptr<SimOpen> open_;
};

class SimHidAccess final : public HidAccess {
  public:
    explicit SimHidAccess(const SimulatedHidOptions& options)
        : core_(std::make_shared<SimCore>(options)) {}

    std::expected<std::vector<HidDeviceInfo>, HidError> enumerate() override {
        return core_->enumerate();
    }

    std::expected<HidOpened, HidError> open(const HidDeviceInfo& info) override {
        auto opened = core_->open(info);
        if (!opened) return std::unexpected(opened.error());
        // From here on the handle is closed by ownership: the reader gets one reference and the
        // writer takes the other, in either order of release.
        auto shared = std::make_shared<SimOpen>(core_, opened->handle);
        HidOpened out;
        out.reader = make_queue_reader(std::move(opened->queue), shared);
        out.writer = std::make_unique<SimWriter>(std::move(shared));
        return out;
    }

    base::QueueReceiver<HotplugEvent> watch_hotplug() override { return core_->watch(); }

  private:
    std::shared_ptr<SimCore> core_;
};

}  // namespace
}  // namespace detail

std::unique_ptr<HidAccess> make_simulated_hid_access(SimulatedHidOptions options) {
    return std::make_unique<detail::SimHidAccess>(options);
}

}  // namespace velmora::platform

#else

namespace velmora::platform {
// Built without the simulator, the factory yields null, so callers have to check the result before
// using it.
std::unique_ptr<HidAccess> make_simulated_hid_access(SimulatedHidOptions) {
    return nullptr;
}
}  // namespace velmora::platform

#endif
