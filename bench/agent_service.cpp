// The agent's RPC service through its real socket: a `status` round trip beside a raw
// Unix-socket echo of the same frame (the floor any framing sits on), and 100 concurrent
// clients of 1000 requests each, with the agent's resident memory between the first and the
// last thousand requests.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "velmora/agent/listener.hpp"
#include "velmora/agent/pairing_service.hpp"
#include "velmora/ipc/codec.hpp"

namespace {

using namespace velmora;
using Bytes = std::vector<std::uint8_t>;

// Denies the permission whatever it is asked. Service hands out a plain pointer to its instance
// through the hooks, so the object has to stay alive while the service runs.
class Untrusted final : public platform::Accessibility {
  public:
    bool is_trusted(bool) override { return false; }
};

// Gives a blocking descriptor that the caller must close, or -1 when nothing accepts at that path.
// The address length covers just the bytes of the path, which has to fit in sun_path.
int connect_to(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address),
                  static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size())) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A stream socket may hand over fewer bytes than asked, hence the loop. End of stream and errors
// both give false; n of 0 succeeds without reading, so an empty body is a valid frame.
bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
    for (std::size_t done = 0; done < n;) {
        const auto got = ::read(fd, out + done, n - done);
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

bool write_all(int fd, const Bytes& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // would end the whole benchmark.
        const auto n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// One frame in, its body out.
bool read_frame(int fd, Bytes& body) {
    std::uint8_t head[4];
    if (!read_exact(fd, head, 4)) return false;
    // The length is big-endian and leaves out its own four bytes: 00 00 01 02 announces a body of
    // 258 bytes.
    body.resize(std::size_t{head[0]} << 24 | std::size_t{head[1]} << 16 |
                std::size_t{head[2]} << 8 | head[3]);
    return read_exact(fd, body.data(), body.size());
}

// The deadline lies an hour ahead because callers encode the frame once and send the same bytes
// for every request of a run.
Bytes status_request(std::uint64_t id) {
    ipc::RequestFrame frame{ipc::RequestFrame::Request{
        ipc::RequestContext{ipc::Clock::now() + std::chrono::hours(1), {}}, id,
        ipc::Request::Status{}}};
    Bytes framed;
    (void)ipc::append_frame(framed, ipc::encode_request_frame(frame));
    return framed;
}

// The second field of statm counts resident pages: 2560 pages of 4096 bytes give 10240 KiB.
// Service and clients share this process, so the figure includes the client threads too.
std::size_t resident_kib() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

// The service on a four-thread runtime, listening in a temporary folder.
class Service {
  public:
    Service() : guard_(io_.get_executor()) {
        // mkdtemp overwrites the X characters in place, so this must be a writable array.
        char pattern[] = "/tmp/vbench-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        env_.set("HOME", dir_).set("XDG_RUNTIME_DIR", dir_);
        // Has to name the socket that the listener creates under XDG_RUNTIME_DIR, or the wait at
        // the end of this constructor never finishes.
        path = dir_ + "/velmora/agent.sock";
        auto state = std::make_shared<agent_core::Guarded<agent_core::AgentState>>(
            agent_core::make_orchestrator(core::Config{}));
        auto [tx, rx] = base::make_unbounded_queue<agent_core::PairingCommand>();
        commands_ = std::move(rx);
        // The lock is a temporary that lasts until the end of this statement, so the lease is
        // copied while the state is still locked.
        auto lease = state->lock_blocking()->receiver_lease;
        auto pairing = std::make_shared<agent::PairingContext>(std::move(tx), lease);
        agent::ServiceHooks hooks;
        hooks.accessibility = &accessibility_;
        service_ = agent::make_service_state(state, pairing,
                                             std::make_shared<agent_core::EventMonitor>(), hooks);
        agent::ListenerOptions options;
        options.environment = &env_;
        // Four threads run the context, so the strand keeps the steps of this coroutine from
        // overlapping. Nothing executes until those threads start below.
        asio::co_spawn(asio::make_strand(io_), agent::serve_ipc(service_, options), asio::detached);
        for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
        // The socket appears some time after the threads start, so connect until it answers. The
        // probe that succeeds is closed without sending a request.
        while (true) {
            const int fd = connect_to(path);
            if (fd >= 0) {
                ::close(fd);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Stopping the context makes run() return even with work pending, and the joins come before
    // any member is destroyed, as the threads use them. Removal takes an error code so that it
    // cannot throw from a destructor.
    ~Service() {
        guard_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::string path;

  private:
    // Declared before guard_, which is built from its executor.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::string dir_;
    core::StaticEnvironment env_;
    Untrusted accessibility_;
    // Keeps the receiving end of the pairing queue alive with the service; nothing here takes
    // commands from it.
    base::QueueReceiver<agent_core::PairingCommand> commands_;
    agent::ServiceState service_;
    std::vector<std::thread> threads_;
};

// Built on first use and shared by the benchmarks; threads that arrive during construction wait
// for it.
Service& service() {
    static Service s;
    return s;
}

// Connecting and encoding stay outside the loop, so an iteration is one write and one complete
// reply on a connection that remains open.
void BM_StatusRoundTrip(benchmark::State& state) {
    const int fd = connect_to(service().path);
    const Bytes request = status_request(1);
    Bytes body;
    for (auto _ : state) {
        if (!write_all(fd, request) || !read_frame(fd, body)) {
            state.SkipWithError("the agent did not answer");
            break;
        }
    }
    ::close(fd);
}
// The service works on other threads while this one blocks, so wall time is what counts.
BENCHMARK(BM_StatusRoundTrip)->UseRealTime();

// The same frame bounced by a plain blocking echo server on another thread.
void BM_RawEchoRoundTrip(benchmark::State& state) {
    char pattern[] = "/tmp/vecho-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    const std::string path = dir + "/echo.sock";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    ::bind(listener, reinterpret_cast<sockaddr*>(&address),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size()));
    ::listen(listener, 1);
    // The socket already listens, so the client can connect before accept runs. The echo decodes
    // and frames each body again, which puts the cost of framing into the floor.
    std::thread echo([listener] {
        const int fd = ::accept(listener, nullptr, nullptr);
        Bytes body;
        while (read_frame(fd, body)) {
            Bytes framed;
            (void)ipc::append_frame(framed, body);
            if (!write_all(fd, framed)) break;
        }
        ::close(fd);
    });
    const int fd = connect_to(path);
    const Bytes request = status_request(1);
    Bytes body;
    for (auto _ : state) {
        if (!write_all(fd, request) || !read_frame(fd, body)) break;
    }
    ::close(fd);
    // Must follow the close of fd: that end of stream is what makes the echo's read_frame return
    // false and its loop end.
    echo.join();
    ::close(listener);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RawEchoRoundTrip)->UseRealTime();

// 100 clients at once, each 1000 requests one after another. Counters: the agent's resident
// memory after the first thousand requests and as the last thousand begin, and the growth
// between them.
void BM_HundredClientsThousandRequests(benchmark::State& state) {
    constexpr int kClients = 100;
    constexpr int kRequests = 1000;
    for (auto _ : state) {
        std::atomic<int> done{0};
        std::atomic<std::size_t> first_rss{0};
        std::atomic<std::size_t> last_rss{0};
        std::atomic<bool> failed{false};
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            // The threads capture this iteration's locals by reference, which holds because all
            // are joined before those go out of scope.
            clients.emplace_back([&] {
                const int fd = connect_to(service().path);
                if (fd < 0) {
                    failed = true;
                    return;
                }
                const Bytes request = status_request(7);
                Bytes body;
                for (int i = 0; i < kRequests; ++i) {
                    if (!write_all(fd, request) || !read_frame(fd, body)) {
                        failed = true;
                        break;
                    }
                    // fetch_add returns the earlier value, so adding 1 gives each answered request
                    // its own number, and exactly one thread takes each memory sample.
                    const int count = done.fetch_add(1) + 1;
                    // After the first thousand, and as the last thousand begin: both while
                    // every client is still connected, so that only growth shows.
                    if (count == kRequests) first_rss = resident_kib();
                    // 100 * 1000 - 1000: the sample is taken at request 99000.
                    if (count == kClients * kRequests - kRequests) last_rss = resident_kib();
                }
                ::close(fd);
            });
        }
        for (auto& t : clients) t.join();
        // After a failure the total may never reach 99000, leaving last_rss at 0, so the run is
        // reported as an error.
        if (failed) state.SkipWithError("a client was not answered");
        state.counters["rss_first_kib"] = static_cast<double>(first_rss.load());
        state.counters["rss_last_kib"] = static_cast<double>(last_rss.load());
        // Both values become double before the subtraction, so memory that shrank shows as a
        // negative number where unsigned arithmetic would wrap.
        state.counters["rss_growth_kib"] =
            static_cast<double>(last_rss.load()) - static_cast<double>(first_rss.load());
        state.counters["requests"] = static_cast<double>(done.load());
    }
}
// One iteration is already the full 100000 requests, so the library is told not to repeat it.
BENCHMARK(BM_HundredClientsThousandRequests)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
