// Real devices: hidapi over hidraw, with what hidapi 0.13 lacks on Linux added here.
//
// Every open node has one DeviceIo, shared by all opens of its interfaces: a pump thread
// that reads continuously (with a short timeout, so that it notices when it is no longer
// wanted) and fans each report out to every open's queue, and a writer thread that carries
// out writes so callers never block on the transfer. The two threads use separate hidapi
// handles on the node, so a read and a write never share hidapi state.

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "input_fanout.hpp"
#include "raw_hid.hpp"
#include "velmora/base/log.hpp"
#include "velmora/base/thread.hpp"

namespace velmora::platform::detail {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "velmora::platform::hid";
constexpr std::size_t kReadBufferSize = 16384;  // the largest report hidraw hands out

// The backend's own text wins, then the system's text for the errno, then a fixed phrase, so an
// error message built from a failed read or write is never empty.
std::string describe(const RawIoResult& r) {
    if (!r.text.empty()) return r.text;
    if (r.err != 0) return std::strerror(r.err);
    return "unknown HID I/O error";
}

// The writer thread runs done with the outcome, so the callback must not assume the thread that
// queued the report.
struct WriteJob {
    HidReport data;
    HidWriter::Done done;
};

// State the pump thread, the writer thread and the opens share.
struct DeviceShared {
    // The kernel's name for the node, such as hidraw3; dev_path is then /dev/hidraw3 with the
    // default dev_root.
    std::string node;
    fs::path dev_path;
    InputFanout fanout;
    std::atomic<bool> stop{false};

    // The first error wins and is never cleared. Both threads can fail at about the same time on
    // one unplug, and later callers should see one stable cause. Once it is set, this state is
    // finished and a new open needs a fresh one.
    void latch(HidError error) {
        std::lock_guard lock(mutex_);
        if (!latched_) latched_ = std::move(error);
    }
    std::optional<HidError> latched() const {
        std::lock_guard lock(mutex_);
        return latched_;
    }

  private:
    mutable std::mutex mutex_;
    std::optional<HidError> latched_;
};

// Owned by the opens of one node; the last one to go stops both threads.
struct DeviceIo {
    // The threads hold this part, never the DeviceIo itself. If either held the DeviceIo, its
    // count could not reach zero and the destructor that stops them would not run.
    std::shared_ptr<DeviceShared> shared;
    base::QueueSender<WriteJob> jobs;

    ~DeviceIo() { shared->stop.store(true); }  // the writer ends with the last job sender
};

// Runs on its own thread until stop is set or a read fails for good. It polls rather than blocks,
// so after the last open goes it ends within about one slice, 100 ms by default.
void pump(const std::shared_ptr<DeviceShared>& s, std::unique_ptr<RawHidDevice> device,
          int slice_ms) {
    // The handle closes when this returns.
    std::vector<std::uint8_t> buffer(kReadBufferSize);
    while (!s->stop.load()) {
        const auto r = device->read(buffer.data(), buffer.size(), slice_ms);
        if (r.count > 0) {
            // Only the first r.count bytes belong to this report; the rest of the buffer may still
            // hold bytes of an earlier, longer one.
            s->fanout.deliver(HidReport(buffer.begin(), buffer.begin() + r.count));
            continue;
        }
        // Zero means the slice passed without a report, which is the normal idle case: go round
        // and look at stop again.
        if (r.count == 0) continue;
        auto verdict = classify_io_error(r.err, r.text);
        if (verdict == IoVerdict::Retry) {
            // The pause keeps an error that repeats at once from taking a whole core.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        // An unplug can surface as an ordinary I/O error, so a fatal one counts as a disconnect
        // when the node's path has gone. The error_code overload keeps a failed check from
        // throwing out of the thread; such a failure also reads as gone.
        std::error_code ec;
        if (verdict == IoVerdict::Fatal && !fs::exists(s->dev_path, ec))
            verdict = IoVerdict::Disconnected;
        if (verdict == IoVerdict::Disconnected) {
            VLOG_DEBUG(kLog, "HID device gone", log::field("node", s->node));
            // Latch before finishing the queues: a reader woken by the finish may reopen at once,
            // and open() must already see the error so that it does not hand out this dead state
            // again.
            s->latch(HidError::disconnected());
            s->fanout.finish(HidError::disconnected());
        } else {
            auto error = HidError::message(describe(r));
            VLOG_WARN(kLog, "HID read failed", log::field("node", s->node),
                      log::field("error", error.text()));
            s->latch(error);
            s->fanout.finish(error);
        }
        return;
    }
}

// Carries out the queued writes one at a time in the order received, and answers each job it takes
// through done, whether it succeeded or not.
void write_loop(const std::shared_ptr<DeviceShared>& s, std::unique_ptr<RawHidDevice> device,
                base::QueueReceiver<WriteJob> jobs) {
    for (;;) {
        auto job = jobs.blocking_receive();
        if (!job) return;
        // After a latched error the loop keeps receiving instead of returning, so jobs already
        // queued still get their answer without touching the device.
        if (auto latched = s->latched()) {
            job->done(std::unexpected(*latched));
            continue;
        }
        const auto r = device->write(job->data.data(), job->data.size());
        if (r.count >= 0) {
            job->done(WriteResult{});
            continue;
        }
        auto verdict = classify_io_error(r.err, r.text);
        std::error_code ec;
        // Only a lost device is latched, which fails all later writes. The queues of the readers
        // are not finished here; the pump does that when its own read fails.
        if (verdict == IoVerdict::Disconnected || !fs::exists(s->dev_path, ec)) {
            s->latch(HidError::disconnected());
            job->done(std::unexpected(HidError::disconnected()));
        } else {
            // A refused report leaves the interface usable.
            job->done(std::unexpected(HidError::message(describe(r))));
        }
    }
}

const HidError& writer_stopped() {
    static const HidError e = HidError::other("the HID writer thread has stopped");
    return e;
}

class HidapiWriter final : public HidWriter {
  public:
    explicit HidapiWriter(std::shared_ptr<DeviceIo> io) : io_(std::move(io)) {}

    // An empty report or a latched error is answered on the caller's thread before this returns;
    // an accepted job is answered later on the writer thread. Callers must cope with done running
    // inside this call, for example by not holding a lock that done takes.
    void begin_write(HidReport report, Done done) override {
        if (report.empty())
            return done(std::unexpected(HidError::message("an output report needs its report id")));
        if (auto latched = io_->shared->latched()) return done(std::unexpected(*latched));
        // A refused job would take `done` down with it unanswered: the queue gets a forwarder.
        auto kept = std::make_shared<Done>(std::move(done));
        auto forward = [kept](WriteResult r) { (*kept)(std::move(r)); };
        if (!io_->jobs.send(WriteJob{std::move(report), std::move(forward)}))
            (*kept)(std::unexpected(writer_stopped()));
    }

  private:
    std::shared_ptr<DeviceIo> io_;
};

HidError open_error(const fs::path& path, const RawOpenError& e) {
    // These codes mean the node vanished between the sysfs lookup and the open, so the caller
    // hears "not connected" rather than a path error. Other codes keep their text: EBUSY without
    // backend text on hidraw3 gives "could not open /dev/hidraw3: Device or resource busy".
    if (e.err == ENOENT || e.err == ENODEV || e.err == ENXIO) return HidError::not_connected();
    std::string text = !e.text.empty() ? e.text
                       : e.err != 0    ? std::strerror(e.err)
                                       : "unknown error";
    if (e.err == EACCES || e.err == EPERM) return HidError::access_denied(path.string(), text);
    return HidError::message("could not open " + path.string() + ": " + text);
}

class HidapiAccess final : public HidAccess {
  public:
    HidapiAccess(std::shared_ptr<RawHidBackend> backend, HidapiOptions options)
        : backend_(std::move(backend)), options_(std::move(options)) {}

    std::expected<std::vector<HidDeviceInfo>, HidError> enumerate() override {
        auto raw = backend_->enumerate();
        if (!raw) return std::unexpected(HidError::message(raw.error()));
        return build_interfaces(*raw, options_.sysfs_root);
    }

    std::expected<HidOpened, HidError> open(const HidDeviceInfo& info) override {
        const auto counter = interface_counter(info.id);
        // The node is looked up afresh because info may come from an older enumeration, and the
        // number in a hidraw name can be given to another device after a replug.
        const auto node = find_node_by_counter(options_.sysfs_root, counter);
        if (!node) return std::unexpected(HidError::not_connected());

        std::shared_ptr<DeviceIo> io;
        {
            // Held across start(), so two simultaneous opens of one counter cannot each start a
            // pair of threads. The price is that opens of other devices wait too.
            std::lock_guard lock(mutex_);
            // Must run before the slot is taken: a new slot is an empty weak_ptr, which counts as
            // expired and would be erased under the reference. A slot left empty by a failed start
            // is cleared here on the next open.
            std::erase_if(devices_, [](const auto& kv) { return kv.second.expired(); });
            auto& slot = devices_[counter];
            io = slot.lock();
            // Dropping io only releases this reference. Older opens keep their own state and
            // threads, while the slot moves on to the new one.
            if (io && (io->shared->latched() || io->shared->node != *node)) io.reset();
            if (!io) {
                auto started = start(*node);
                if (!started) return std::unexpected(started.error());
                io = *started;
                slot = io;
            }
        }
        auto queue = io->shared->fanout.subscribe();
        HidOpened opened;
        // The reader gets a copy of io and the writer takes the original, so this order matters:
        // io is empty after the next line.
        opened.reader = make_queue_reader(std::move(queue), io);
        opened.writer = std::make_unique<HidapiWriter>(std::move(io));
        return opened;
    }

    base::QueueReceiver<HotplugEvent> watch_hotplug() override;

  private:
    std::expected<std::shared_ptr<DeviceIo>, HidError> start(const std::string& node) {
        auto shared = std::make_shared<DeviceShared>();
        shared->node = node;
        shared->dev_path = options_.dev_root / node;
        const std::string path = shared->dev_path.string();

        // Both handles are opened before any thread starts, so a failed open leaves nothing
        // running to stop.
        auto reader = backend_->open(path);
        if (!reader) return std::unexpected(open_error(shared->dev_path, reader.error()));
        auto writer = backend_->open(path);
        if (!writer) return std::unexpected(open_error(shared->dev_path, writer.error()));

        // std::function needs copyable state: hand the handles over through shared holders.
        auto read_device = std::make_shared<std::unique_ptr<RawHidDevice>>(std::move(*reader));
        auto write_device = std::make_shared<std::unique_ptr<RawHidDevice>>(std::move(*writer));
        auto [jobs_tx, jobs_rx] = base::make_unbounded_queue<WriteJob>();
        auto jobs = std::make_shared<base::QueueReceiver<WriteJob>>(std::move(jobs_rx));
        // A zero or negative slice becomes 1 ms, so the pump neither spins on instant timeouts nor
        // asks for a wait without end.
        const int slice = static_cast<int>(std::max<long>(1, options_.read_slice.count()));

        auto pump_thread = base::spawn_thread(
            "velmora-hid-pump " + node,
            [shared, read_device, slice] { pump(shared, std::move(*read_device), slice); });
        if (!pump_thread) {
            VLOG_WARN(kLog, "could not start the HID reader thread", log::field("node", node),
                      log::field("error", pump_thread.error()));
            return std::unexpected(
                HidError::other("could not start the HID reader thread: " + pump_thread.error()));
        }
        pump_thread->detach();

        auto writer_thread =
            base::spawn_thread("velmora-hid-writer " + node, [shared, write_device, jobs] {
                write_loop(shared, std::move(*write_device), std::move(*jobs));
            });
        if (!writer_thread) {
            // No DeviceIo exists yet whose destructor would do this, and the pump is already
            // detached; without the flag it would go on reading for nobody.
            shared->stop.store(true);
            VLOG_WARN(kLog, "could not start the HID writer thread", log::field("node", node),
                      log::field("error", writer_thread.error()));
            return std::unexpected(
                HidError::other("could not start the HID writer thread: " + writer_thread.error()));
        }
        writer_thread->detach();

        VLOG_DEBUG(kLog, "opened HID node", log::field("node", node));
        auto io = std::make_shared<DeviceIo>();
        io->shared = std::move(shared);
        io->jobs = std::move(jobs_tx);
        return io;
    }

    std::shared_ptr<RawHidBackend> backend_;
    HidapiOptions options_;
    std::mutex mutex_;
    // Keyed by the interface counter. The pointers are weak so that the map alone does not keep a
    // node open once its readers and writers are gone.
    std::map<std::uint32_t, std::weak_ptr<DeviceIo>> devices_;
};

// Hot-plug: a diff of successive enumerations, taken every period and soon after a hidraw
// node appears or vanishes under the dev folder.
class HotplugWatch {
  public:
    HotplugWatch(std::shared_ptr<RawHidBackend> backend, HidapiOptions options,
                 base::QueueSender<HotplugEvent> events)
        : backend_(std::move(backend)), options_(std::move(options)), events_(std::move(events)) {}

    // A failed enumeration gives nullopt, not an empty list; an empty list would make report()
    // announce every known interface as disconnected.
    std::optional<std::vector<HidDeviceInfo>> snapshot() {
        auto raw = backend_->enumerate();
        if (!raw) return std::nullopt;
        return build_interfaces(*raw, options_.sysfs_root);
    }

    void run(std::vector<HidDeviceInfo> known) {
        // Non-blocking, because wait() reads until nothing is left and would otherwise hang on the
        // last read. If the watch cannot be added, the descriptor stays silent and poll simply
        // times out each period.
        const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd >= 0 && inotify_add_watch(fd, options_.dev_root.c_str(),
                                         IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO) < 0)
            VLOG_DEBUG(kLog, "cannot watch the device folder; polling only",
                       log::field("path", options_.dev_root.string()));
        while (!events_.is_closed()) {
            wait(fd);
            // Checked again after the wait so that no enumeration is done for a receiver that left
            // meanwhile. A departure is noticed after at most about one period, 1000 ms by
            // default, plus the time of a scan.
            if (events_.is_closed()) break;
            auto current = snapshot();
            if (!current) continue;
            if (!report(known, *current)) break;
            known = std::move(*current);
        }
        if (fd >= 0) ::close(fd);
    }

  private:
    // Until the period is over or a hidraw node changed.
    void wait(int fd) {
        const int period = static_cast<int>(std::max<long>(1, options_.hotplug_period.count()));
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(period));
            return;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, period) <= 0) return;
        alignas(inotify_event) char buffer[4096];
        // Empties the queue so that a burst of changes costs one rescan. The contents are ignored:
        // a change to any entry under dev_root ends the wait, and the diff decides whether there
        // is news.
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
    }

    // Compares by id alone and sends losses before arrivals: from ids 1, 2 to ids 2, 3 it sends
    // Disconnected for 1, then Connected for 3. False means the receiver has gone and the watch
    // should end.
    bool report(const std::vector<HidDeviceInfo>& before, const std::vector<HidDeviceInfo>& after) {
        auto has = [](const std::vector<HidDeviceInfo>& list, std::uint64_t id) {
            return std::any_of(list.begin(), list.end(), [&](const auto& i) { return i.id == id; });
        };
        for (const auto& old : before)
            if (!has(after, old.id) &&
                !events_.send(HotplugEvent{HotplugEvent::Disconnected{old.id}}))
                return false;
        for (const auto& now : after)
            if (!has(before, now.id) && !events_.send(HotplugEvent{HotplugEvent::Connected{now}}))
                return false;
        return true;
    }

    std::shared_ptr<RawHidBackend> backend_;
    HidapiOptions options_;
    base::QueueSender<HotplugEvent> events_;
};

base::QueueReceiver<HotplugEvent> HidapiAccess::watch_hotplug() {
    auto [tx, rx] = base::make_unbounded_queue<HotplugEvent>();
    // The watch holds its own share of the backend and a copy of the options, so its detached
    // thread may outlive this object. It ends when the receiver is dropped.
    auto watch = std::make_shared<HotplugWatch>(backend_, options_, std::move(tx));
    // Interfaces present now are the baseline, not news.
    auto known = std::make_shared<std::vector<HidDeviceInfo>>(
        watch->snapshot().value_or(std::vector<HidDeviceInfo>{}));
    auto thread = base::spawn_thread("velmora-hid-hotplug",
                                     [watch, known] { watch->run(std::move(*known)); });
    if (!thread) {
        VLOG_WARN(kLog, "could not start the hot-plug watch", log::field("error", thread.error()));
        return std::move(rx);  // its sender is gone with `watch`: the stream is closed
    }
    thread->detach();
    // The move is required: rx is a structured binding, which a return statement does not move
    // from by itself.
    return std::move(rx);
}

}  // namespace

// Takes the backend from the caller, so the threading, sharing and hot-plug logic here can run
// over something other than hidapi.
std::unique_ptr<HidAccess> make_hidapi_access_on(std::shared_ptr<RawHidBackend> backend,
                                                 HidapiOptions options) {
    return std::make_unique<HidapiAccess>(std::move(backend), std::move(options));
}

}  // namespace velmora::platform::detail

namespace velmora::platform {

std::unique_ptr<HidAccess> make_hidapi_access(HidapiOptions options) {
    return detail::make_hidapi_access_on(detail::make_hidapi_backend(), std::move(options));
}

}  // namespace velmora::platform
