// One kernel HID device per plugged world interface, each on its own /dev/uhid descriptor
// with a thread that carries the kernel's output reports to the device model. The model's
// input reports go back to the kernel from whichever thread produced them.

#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "velmora/base/log.hpp"
#include "velmora/base/thread.hpp"
#include "velmora/sim/uhid.hpp"

namespace velmora::sim::uhid {

namespace {

// Tag under which the log lines of this front-end are written.
constexpr std::string_view kLog = "velmora_sim::uhid";

// Hands one whole uhid_event to the kernel. A write interrupted by a signal is repeated; another
// error or a short count gives false, with errno left for the caller to log.
bool write_event(int fd, const uhid_event& event) {
    for (;;) {
        const ssize_t n = ::write(fd, &event, sizeof event);
        if (n == static_cast<ssize_t>(sizeof event)) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

// Copies at most size - 1 bytes and writes no terminator itself: the target must already be
// zeroed, as the value-initialised event is. A 64-byte field thus takes 63 characters and keeps
// its final NUL.
void copy_text(std::uint8_t* out, std::size_t size, const std::string& text) {
    std::memcpy(out, text.data(), std::min(size - 1, text.size()));
}

// Reads the paired slots out of a receiver's state. A missing "slots" gives an empty list and a
// missing field its default, and a kind other than "keyboard" counts as a mouse.
std::vector<DjSlot> dj_slots(const nlohmann::json& state) {
    std::vector<DjSlot> out;
    for (const auto& s : state.value("slots", nlohmann::json::array())) {
        DjSlot slot;
        slot.number = s.value("slot", std::uint8_t{0});
        slot.wpid = s.value("wpid", std::uint16_t{0});
        slot.online = s.value("online", false);
        slot.keyboard = s.value("kind", std::string()) == "keyboard";
        out.push_back(slot);
    }
    return out;
}

// One kernel HID device: created in the constructor, destroyed in the destructor.
class Device {
  public:
    // Takes over `fd`, which the destructor closes. Failures are logged, not thrown: the object
    // then stays as an inert entry, and created_ tells the destructor whether there is a kernel
    // device to destroy.
    Device(World& world, std::shared_ptr<Interface> iface, int fd)
        : world_(world), info_(iface->info()), fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC)) {
        // Only a state with "slots" marks a receiver, and only the kind "unifying" adds the DJ
        // side. No state at all means a plain device.
        auto state = world_.device_state(Target::by_id(info_.id), 0xFF);
        const bool receiver = state && state->contains("slots");
        const bool unifying = receiver && state->value("kind", std::string()) == "unifying";
        const DeviceShape shape = shape_of(info_, receiver, unifying);
        dj_ = shape.dj;

        // Zeroed as a whole, since copy_text relies on it and fields not set below go to the
        // kernel too.
        uhid_event create{};
        create.type = UHID_CREATE2;
        copy_text(create.u.create2.name, sizeof create.u.create2.name, info_.name);
        copy_text(create.u.create2.phys, sizeof create.u.create2.phys, "velmora-sim/" + info_.key);
        if (info_.serial)
            copy_text(create.u.create2.uniq, sizeof create.u.create2.uniq, *info_.serial);
        create.u.create2.rd_size = static_cast<std::uint16_t>(shape.descriptor.size());
        create.u.create2.bus = shape.bus;
        create.u.create2.vendor = info_.vendor_id;
        create.u.create2.product = info_.product_id;
        std::memcpy(create.u.create2.rd_data, shape.descriptor.data(), shape.descriptor.size());
        // Without its wake-up descriptor the serving thread could never be stopped.
        created_ = wake_ >= 0 && write_event(fd_, create);
        if (!created_) {
            VLOG_WARN(kLog, "cannot create the kernel HID device", log::field("key", info_.key),
                      log::field("error", std::strerror(errno)));
            return;
        }
        // Reads fd_ itself, so it has to finish before serve() runs; two readers would take events
        // from each other. Opening the handle afterwards also keeps the model's reports back until
        // the driver is up or the wait has run out.
        await_start();
        // The callback holds a bare `this`, so the handle must be gone before the Device is. If
        // opening fails, handle_ stays null and from_kernel() drops what it would have passed on.
        auto handle = iface->open([this](Bytes report) { to_kernel(report); });
        if (handle) handle_ = std::move(*handle);
        auto thread = base::spawn_thread("velmora-sim-uhid " + info_.key, [this] { serve(); });
        if (!thread) {
            VLOG_WARN(kLog, "cannot start the kernel HID device's thread",
                      log::field("key", info_.key), log::field("error", thread.error()));
            // With no thread to carry output reports the handle is given up as well. created_
            // stays true, so the destructor still sends UHID_DESTROY.
            std::lock_guard lock(handle_mutex_);
            handle_.reset();
            return;
        }
        thread_ = std::move(*thread);
        VLOG_INFO(kLog, "kernel HID device created", log::field("key", info_.key),
                  log::field("id", info_.id), log::field("dj", dj_));
    }

    // Tears down in the reverse order of the data path: first the model's handle, then the serving
    // thread, then the kernel device, and the descriptors last because the earlier steps still use
    // them.
    ~Device() {
        {
            // from_kernel() writes to the handle under the same mutex, so a write in progress
            // finishes first and later ones find it null.
            std::lock_guard lock(handle_mutex_);
            handle_.reset();
        }
        if (thread_.joinable()) {
            // An eventfd takes exactly eight bytes. Any non-zero count makes wake_ readable, which
            // ends the endless poll in serve().
            const std::uint64_t one = 1;
            (void)!::write(wake_, &one, sizeof one);
            thread_.join();
        }
        if (created_) {
            uhid_event destroy{};
            destroy.type = UHID_DESTROY;
            write_event(fd_, destroy);
            VLOG_INFO(kLog, "kernel HID device destroyed", log::field("key", info_.key));
        }
        ::close(fd_);
        if (wake_ >= 0) ::close(wake_);
    }

    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

  private:
    // Until a kernel driver has started the device, so that devices come up one by one in
    // the world's order (the kernel numbers them as they come); a few seconds at most.
    void await_start() {
        // 50 waits of 100 ms make about 5 s. An event other than UHID_START is read, dropped and
        // uses up one wait.
        uhid_event event{};
        for (int waits = 0; waits < 50; ++waits) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            if (::read(fd_, &event, sizeof event) > 0 && event.type == UHID_START) return;
        }
        // Not an error: the device is kept and served even when no driver has started it.
        VLOG_DEBUG(kLog, "no kernel driver started the device", log::field("key", info_.key));
    }

    // Sends one input report to the kernel. It is called by the model through the handle's
    // callback and by the serving thread for DJ answers, so write_mutex_ keeps their events apart.
    void to_kernel(const Bytes& report) {
        uhid_event input{};
        input.type = UHID_INPUT2;
        // A report longer than the event's data field is cut to fit; the size sent is that of the
        // copied part.
        const auto size = std::min(report.size(), sizeof input.u.input2.data);
        std::memcpy(input.u.input2.data, report.data(), size);
        input.u.input2.size = static_cast<std::uint16_t>(size);
        std::lock_guard lock(write_mutex_);
        write_event(fd_, input);
        // A link change of a slot reaches a DJ driver as a connection status as well.
        if (dj_ && report.size() >= 5 && report[0] == 0x10 && report[1] >= 1 && report[1] <= 6 &&
            report[2] == 0x41) {
            // Bit 0x40 of byte 4 set means the link is down. For 10 02 41 04 61, 0x61 & 0x40 is
            // non-zero, so slot 2 is reported offline as 20 02 42 01 and zeros. Both events go out
            // under one lock, so no other report comes between them.
            const Bytes status = dj_connection_status(report[1], (report[4] & 0x40) == 0);
            std::memcpy(input.u.input2.data, status.data(), status.size());
            input.u.input2.size = static_cast<std::uint16_t>(status.size());
            write_event(fd_, input);
        }
    }

    // Routes one output report: DJ commands are answered here, everything else goes to the model.
    void from_kernel(std::span<const std::uint8_t> report) {
        if (report.empty()) return;
        if (dj_) {
            // The slots are read afresh for each report, so the announcement matches the current
            // pairings.
            std::vector<DjSlot> slots;
            if (auto state = world_.device_state(Target::by_id(info_.id), 0xFF))
                slots = dj_slots(*state);
            // An empty answer still counts as handled and stays away from the model; only nullopt,
            // as for a report starting with 0x10, falls through to it.
            if (auto answer = dj_answer(report, slots)) {
                for (const auto& r : *answer) to_kernel(r);
                return;
            }
        }
        // Held during the write, so the handle can't be released under it. An input report
        // produced inside the write takes write_mutex_, a different lock, and so doesn't deadlock.
        std::lock_guard lock(handle_mutex_);
        if (handle_) (void)handle_->write(report);
    }

    // Body of the serving thread: handles one kernel event per read, until wake_ fires or the
    // descriptor fails.
    void serve() {
        uhid_event event{};
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Tested before fd_, so a stop wins over kernel events that are still waiting.
            if (fds[1].revents != 0) return;
            const ssize_t n = ::read(fd_, &event, sizeof event);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return;
            switch (event.type) {
                case UHID_OUTPUT:
                    from_kernel({event.u.output.data,
                                 std::min<std::size_t>(event.u.output.size, UHID_DATA_MAX)});
                    break;
                // The kernel keeps the requester waiting for a reply with the same id, so one is
                // sent whatever became of the report; err stays 0, meaning success.
                case UHID_SET_REPORT: {
                    const std::uint32_t id = event.u.set_report.id;
                    from_kernel({event.u.set_report.data,
                                 std::min<std::size_t>(event.u.set_report.size, UHID_DATA_MAX)});
                    uhid_event reply{};
                    reply.type = UHID_SET_REPORT_REPLY;
                    reply.u.set_report_reply.id = id;
                    // Taken only after from_kernel() has returned: that call can reach
                    // to_kernel(), which locks the same non-recursive mutex.
                    std::lock_guard lock(write_mutex_);
                    write_event(fd_, reply);
                    break;
                }
                case UHID_GET_REPORT: {
                    // The devices keep no reports to read back.
                    uhid_event reply{};
                    reply.type = UHID_GET_REPORT_REPLY;
                    reply.u.get_report_reply.id = event.u.get_report.id;
                    // An explicit error ends the request at once instead of letting it wait for
                    // the kernel's timeout.
                    reply.u.get_report_reply.err = EIO;
                    std::lock_guard lock(write_mutex_);
                    write_event(fd_, reply);
                    break;
                }
                // Start, stop, open and close need no action, as the model runs regardless of who
                // has the node open.
                default:
                    break;
            }
        }
    }

    // Held by reference: the world must outlive the device.
    World& world_;
    InterfaceInfo info_;
    int fd_;
    int wake_;
    bool created_ = false;
    // Set before the handle and the thread exist and only read afterwards, so it needs no lock.
    bool dj_ = false;
    std::mutex write_mutex_;   // one event at a time on the descriptor
    std::mutex handle_mutex_;  // the handle against its release
    std::unique_ptr<Handle> handle_;
    std::thread thread_;
};

}  // namespace

// State shared between the Frontend and the hotplug callback. `mutex` guards `devices`, which is
// keyed by interface id.
struct Frontend::Impl {
    World& world;
    std::filesystem::path path;
    std::mutex mutex;
    std::map<std::uint64_t, std::unique_ptr<Device>> devices;
    std::unique_ptr<HotplugSubscription> subscription;

    Impl(World& w, std::filesystem::path p) : world(w), path(std::move(p)) {}

    // Presents one interface. An id that has already gone or is already presented counts as
    // success, so the hotplug callback and the first listing may both name it; only a failed open
    // is an error.
    std::expected<void, std::string> add(std::uint64_t id) {
        auto iface = world.find(id);
        if (!iface) return {};
        {
            std::lock_guard lock(mutex);
            if (devices.contains(id)) return {};
        }
        // A uhid descriptor carries a single device, hence a new one for each interface.
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return std::unexpected(path.string() + ": " + std::strerror(errno));
        // Built without the lock, because the constructor can wait seconds for a driver.
        auto device = std::make_unique<Device>(world, std::move(iface), fd);
        std::lock_guard lock(mutex);
        // If another call added the id meanwhile, its device stays. The one built here is
        // destroyed on return, after the lock, which was declared later, has been released.
        devices.try_emplace(id, std::move(device));
        return {};
    }

    void remove(std::uint64_t id) {
        // Declared outside the locked block so that the destructor, which joins a thread, runs
        // with the mutex free.
        std::unique_ptr<Device> gone;
        {
            std::lock_guard lock(mutex);
            auto it = devices.find(id);
            if (it == devices.end()) return;
            gone = std::move(it->second);
            devices.erase(it);
        }
    }
};

std::expected<std::unique_ptr<Frontend>, std::string> Frontend::start(World& world,
                                                                      std::filesystem::path uhid) {
    auto impl = std::make_shared<Impl>(world, std::move(uhid));
    // The subscription lives inside Impl, so a shared_ptr in its callback would form a cycle and
    // Impl would never be freed.
    std::weak_ptr<Impl> weak = impl;
    // Subscribed before the listing below, so an interface plugged in between isn't missed; add()
    // ignores the repeat.
    impl->subscription = world.subscribe_hotplug([weak](const HotplugEvent& event) {
        auto self = weak.lock();
        if (!self) return;
        if (event.kind == HotplugEvent::Kind::Removed) {
            self->remove(event.info.id);
        } else if (auto added = self->add(event.info.id); !added) {
            VLOG_WARN(kLog, "cannot present an interface", log::field("key", event.info.key),
                      log::field("error", added.error()));
        }
    });
    // A failure here ends the start and takes down the devices made so far, whereas one during a
    // later plug is only logged.
    for (const auto& iface : world.interfaces())
        if (auto added = impl->add(iface->info().id); !added) return std::unexpected(added.error());
    return std::unique_ptr<Frontend>(new Frontend(std::move(impl)));
}

Frontend::Frontend(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Frontend::~Frontend() {
    // Unsubscribed first, as a plug handled after the clear would put a device back.
    impl_->subscription.reset();
    std::lock_guard lock(impl_->mutex);
    impl_->devices.clear();
}

}  // namespace velmora::sim::uhid
