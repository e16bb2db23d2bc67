// Host cost of one HID++ 2.0 request round trip over an in-process transport that answers at
// once, beside the bare cost of moving the same report out and back through the same queue and
// a reader thread, and the cost of decoding the reply.
//
// Wall time of a hop between two threads mostly measures how fast an idle core wakes up, so
// each case also reports the CPU time of the whole process (every thread) per round trip,
// instructions per round trip where the kernel lends a counter, and runs once pinned to one
// core (/1), where wall time is work. Without counters, count instructions with
//   valgrind --tool=callgrind bench_hidpp_request --benchmark_filter=<case>
// which dumps one part per timed loop (named after the case): its Ir over the iterations.
// write_at_once:0 is a transport that cannot write at once: the request spawns its write.

#include <benchmark/benchmark.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(name)
#endif

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <new>
#include <optional>
#include <thread>

#include "hidpp/channel.hpp"
#include "hidpp/feature_request.hpp"
#include "velmora/base/queue.hpp"

// Every allocation of the process, every thread, for the per-round-trip count.
std::atomic<std::uint64_t> g_allocations{0};

namespace {

using Bytes = std::vector<std::uint8_t>;

// Function 2, software id 10: one of the rotation's.
const Bytes kReply = {0x10, 0x01, 0x05, 0x2A, 0x01, 0x02, 0x03};

// The reply to `request`: it carries the request's function and software id.
Bytes reply_to(std::span<const std::uint8_t> request) {
    Bytes reply = kReply;
    if (request.size() > 3) reply[3] = request[3];
    return reply;
}

// A device that answers every write at once: the write puts the reply on the queue that
// reads take from, the same queue and the same copy as the bare hop below. Its write is
// offered for writing at once, or (`at_once` false) only as an awaitable, as a transport
// whose writes wait.
class AnsweringTransport : public hidpp::ReportTransport {
  public:
    explicit AnsweringTransport(bool at_once) : at_once_(at_once) {
        auto [tx, rx] = velmora::base::make_unbounded_queue<Bytes>();
        tx_ = std::move(tx);
        rx_ = std::move(rx);
    }
    std::uint16_t vendor_id() const override { return 0x046d; }
    std::uint16_t product_id() const override { return 0xc548; }
    std::optional<hidpp::ReportKinds> report_kinds() const override {
        return hidpp::ReportKinds{true, true};
    }
    asio::awaitable<std::expected<void, hidpp::BoxedError>> write_report(
        std::span<const std::uint8_t> report) override {
        tx_.send(reply_to(report));
        co_return std::expected<void, hidpp::BoxedError>{};
    }
    bool begin_write_report(std::span<const std::uint8_t> report, hidpp::WriteDone& done) override {
        if (!at_once_) return false;
        tx_.send(reply_to(report));
        std::move(done)(std::expected<void, hidpp::BoxedError>{});
        return true;
    }
    asio::awaitable<std::expected<std::size_t, hidpp::BoxedError>> read_report(
        std::span<std::uint8_t> buffer) override {
        auto report = co_await rx_.receive();
        if (!report) co_return std::unexpected(hidpp::make_text_error("closed"));
        std::copy(report->begin(), report->end(), buffer.begin());
        co_return report->size();
    }
    asio::awaitable<std::expected<std::size_t, hidpp::BoxedError>> get_report_descriptor(
        std::span<std::uint8_t>) override {
        co_return std::unexpected(hidpp::make_text_error("none"));
    }

  private:
    bool at_once_;
    velmora::base::QueueSender<Bytes> tx_;
    velmora::base::QueueReceiver<Bytes> rx_;
};

double process_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// User-space instructions of this thread and of every thread it starts from now on; none
// where the kernel (or a virtual machine) lends no counter.
class InstructionCounter {
  public:
    InstructionCounter() {
        perf_event_attr attr{};
        attr.size = sizeof attr;
        attr.type = PERF_TYPE_HARDWARE;
        attr.config = PERF_COUNT_HW_INSTRUCTIONS;
        attr.exclude_kernel = 1;
        attr.exclude_hv = 1;
        attr.inherit = 1;
        fd_ = static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    }
    ~InstructionCounter() {
        if (fd_ >= 0) ::close(fd_);
    }
    std::optional<std::uint64_t> read() const {
        std::uint64_t value = 0;
        if (fd_ < 0 || ::read(fd_, &value, sizeof value) != sizeof value) return std::nullopt;
        return value;
    }

  private:
    int fd_ = -1;
};

// Pins this thread, and the threads it starts, to the core it runs on while alive.
class PinToOneCore {
  public:
    explicit PinToOneCore(bool pin) {
        if (!pin) return;
        ::sched_getaffinity(0, sizeof saved_, &saved_);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(::sched_getcpu(), &one);
        pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~PinToOneCore() {
        if (pinned_) ::sched_setaffinity(0, sizeof saved_, &saved_);
    }

  private:
    cpu_set_t saved_{};
    bool pinned_ = false;
};

// Sets the per-round-trip counters around the timed loop that `run` holds.
template <class Run>
void measure(benchmark::State& state, const char* name, const InstructionCounter& counter,
             Run run) {
    const double cpu_before = process_cpu_seconds();
    const auto instructions_before = counter.read();
    const std::uint64_t allocations_before = g_allocations.load();
    CALLGRIND_ZERO_STATS;
    run();
    CALLGRIND_DUMP_STATS_AT(name);
    const std::uint64_t allocations = g_allocations.load() - allocations_before;
    const auto instructions_after = counter.read();
    const double cpu = process_cpu_seconds() - cpu_before;
    const auto per = benchmark::Counter::kAvgIterations;
    state.counters["cpu_ns"] = benchmark::Counter(cpu * 1e9, per);
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations), per);
    if (instructions_before && instructions_after) {
        state.counters["instructions"] = benchmark::Counter(
            static_cast<double>(*instructions_after - *instructions_before), per);
    }
}

void BM_RequestRoundTrip(benchmark::State& state) {
    const PinToOneCore pin(state.range(0) != 0);
    const InstructionCounter counter;  // before the channel starts its reader
    const bool at_once = state.range(1) != 0;
    auto created = [at_once] {
        asio::io_context context(1);
        std::optional<std::shared_ptr<hidpp::HidppChannel>> out;
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                auto channel = co_await hidpp::HidppChannel::create(
                    std::make_shared<AnsweringTransport>(at_once));
                if (channel) out = *channel;
            },
            asio::detached);
        context.run();
        return out;
    }();
    if (!created) {
        state.SkipWithError("no channel");
        return;
    }
    const hidpp::FeatureHandle handle{*created, 0x01, 0x05};
    bool failed = false;
    measure(state, at_once ? "request round trip" : "request round trip, spawned write", counter,
            [&] {
                asio::io_context context(1);
                asio::co_spawn(
                    context,
                    [&]() -> asio::awaitable<void> {
                        for (auto _ : state) {
                            auto reply = co_await hidpp::call_feature(handle, 2, {0x0A, 0, 0});
                            if (!reply) failed = true;
                            benchmark::DoNotOptimize(reply);
                        }
                    },
                    asio::detached);
                context.run();
            });
    if (failed) state.SkipWithError("a request failed");
}
BENCHMARK(BM_RequestRoundTrip)
    ->ArgNames({"pinned", "write_at_once"})
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->UseRealTime();

// The same report out to a reader thread with its own context and back, through the queue
// primitive the transport uses: the floor under the round trip above.
void BM_BareQueueHop(benchmark::State& state) {
    const PinToOneCore pin(state.range(0) != 0);
    const InstructionCounter counter;
    auto [out_tx, out_rx] = velmora::base::make_unbounded_queue<Bytes>();
    auto [back_tx, back_rx] = velmora::base::make_unbounded_queue<Bytes>();
    std::thread reader([rx = std::move(out_rx), tx = std::move(back_tx)]() mutable {
        asio::io_context context(1);
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                for (;;) {
                    auto report = co_await rx.receive();
                    if (!report) co_return;
                    tx.send(std::move(*report));
                }
            },
            asio::detached);
        context.run();
    });
    measure(state, "bare queue hop", counter, [&] {
        asio::io_context context(1);
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                for (auto _ : state) {
                    out_tx.send(kReply);
                    auto report = co_await back_rx.receive();
                    benchmark::DoNotOptimize(report);
                }
            },
            asio::detached);
        context.run();
    });
    out_tx = {};  // closes the reader's queue
    reader.join();
}
BENCHMARK(BM_BareQueueHop)->ArgName("pinned")->Arg(0)->Arg(1)->UseRealTime();

void BM_ReplyDecode(benchmark::State& state) {
    const hidpp::Hidpp20Header request{0x01, 0x05, 2, 10};
    for (auto _ : state) {
        auto message = hidpp::HidppMessage::from_wire(kReply);
        bool matched = message && hidpp::matches_feature_reply(request, *message);
        auto decoded = hidpp::decode_hidpp20_reply(*message);
        benchmark::DoNotOptimize(matched);
        benchmark::DoNotOptimize(decoded);
    }
}
BENCHMARK(BM_ReplyDecode);

}  // namespace

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void* operator new(std::size_t size, std::align_val_t align) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    const auto a = static_cast<std::size_t>(align);
    if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
