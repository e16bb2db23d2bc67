// Runs the real velmora-sim on a temporary socket and speaks its protocol.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "velmora/sim/world.hpp"

// POSIX leaves the declaration to the program; SimProcess copies this environment for the server
// it starts.
extern char** environ;

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Generous: these bound a hang, they are not measurements.
constexpr int kWaitMs = 10000;

// Returns a connected descriptor that the caller must close, or -1. On a Unix socket the connect
// succeeds once the client is in the listener's backlog, before the server has accepted it.
int connect_to(const std::string& path) {
    // Close-on-exec keeps the servers started by later spawns from inheriting this end, which
    // would hold the connection open after the test closes it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The structure is zeroed and the last byte left alone, so the path stays terminated; a longer
    // path would be cut.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A fresh directory for each test, removed with everything in it when the test ends.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp() writes the chosen name over the X characters, so this must be a writable
        // array.
        char templ[] = "/tmp/velmora-sim-test-XXXXXX";
        path = ::mkdtemp(templ);
    }
    ~TempDir() {
        // With an error code, remove_all() reports its failures there instead of throwing out of a
        // destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// A server process started for a test. The destructor kills and reaps it if it still runs, so a
// failed assertion leaves no process behind.
class SimProcess {
  public:
    // With `log_file`, standard error goes there and the server logs at debug level.
    explicit SimProcess(std::vector<std::string> args, const std::string& log_file = {}) {
        std::vector<char*> argv;
        // The program's own path becomes argv[0], with the given arguments after it.
        args.insert(args.begin(), VELMORA_SIM_BINARY);
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            // An inherited setting is left out so that the one added below is the only one the
            // server sees.
            if (!log_file.empty() && std::string_view(*e).starts_with("VELMORA_LOG=")) continue;
            env_text.emplace_back(*e);
        }
        if (!log_file.empty()) env_text.emplace_back("VELMORA_LOG=velmora_sim::server=debug");
        std::vector<char*> env;
        // Pointers are taken in a second loop, after the last string is added: a growing vector
        // moves its strings, and the short ones keep their text inside the object.
        for (auto& e : env_text) env.push_back(e.data());
        env.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Opened in the child as descriptor 2, emptied first, so the log holds only this run.
        if (!log_file.empty())
            posix_spawn_file_actions_addopen(&actions, 2, log_file.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // posix_spawn() returns its error rather than setting errno. A pid of -1 marks a failed
        // start, which started() reports and the destructor leaves alone.
        if (::posix_spawn(&pid_, VELMORA_SIM_BINARY, &actions, nullptr, argv.data(), env.data()) !=
            0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~SimProcess() {
        // After the process has been reaped its number may belong to another one, so it must not
        // be signalled then.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Waits until the socket answers (or the process ends).
    bool wait_ready(const std::string& socket) {
        // 1000 tries 10 ms apart, about ten seconds. A successful probe is closed again, so the
        // server sees one client come and go before the test's own.
        for (int i = 0; i < kWaitMs / 10; ++i) {
            int fd = connect_to(socket);
            if (fd >= 0) {
                ::close(fd);
                return true;
            }
            // A server that ended will not answer any more; this saves waiting out the whole time.
            if (exit_code(false)) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // The exit status once the process ended (waiting for it when `wait`).
    std::optional<int> exit_code(bool wait = true) {
        // A process can be reaped only once, so its code is kept for later calls.
        if (exited_) return code_;
        int status = 0;
        for (int i = 0; i < kWaitMs / 10; ++i) {
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                // Death by a signal is given as a shell would: 128 plus the number, so SIGKILL (9)
                // gives 137 and cannot be mistaken for a clean 0.
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return code_;
            }
            if (!wait) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Nothing means still running after about ten seconds, which compares unequal to any
        // expected code.
        return std::nullopt;
    }
    void signal(int sig) { ::kill(pid_, sig); }
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int code_ = -1;
};

// A blocking client for one connection. Lines are read only when a call, an event or read_line()
// needs one; whatever arrives ahead of the awaited line is kept in `events_` in the order it came.
class Client {
  public:
    explicit Client(const std::string& socket) : fd_(connect_to(socket)) {}
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return fd_ >= 0; }

    // Sends without waiting for answers; false once the server has closed the connection.
    bool try_send_line(const std::string& line) {
        std::string data = line + "\n";
        for (std::size_t done = 0; done < data.size();) {
            // MSG_NOSIGNAL gives an error instead of a SIGPIPE that would end the test program
            // when the server has closed. A large line may go out in several pieces, hence the
            // loop.
            ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    void send_line(const std::string& line) {
        std::string data = line + "\n";
        // The line has to go out in a single write. A failed ASSERT leaves only this function, so
        // the caller goes on and finds no answer.
        ASSERT_EQ(::write(fd_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }

    // The next line from the server, or nothing when none comes.
    std::optional<json> read_line() {
        // Takes a line from the buffer first and reads from the socket only when none is complete,
        // because one read may bring several lines or part of one.
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                auto line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return json::parse(line);
            }
            pollfd p{fd_, POLLIN, 0};
            // The wait starts anew for each read. A timeout, an end of the stream and a read error
            // all give nothing, and an unfinished line stays in the buffer.
            if (::poll(&p, 1, kWaitMs) <= 0) return std::nullopt;
            char chunk[4096];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Sends a request and returns its answer; events read meanwhile are kept in order.
    json call(const std::string& method, json params = json::object()) {
        // Ids count from 1 per client, and some tests compare a whole answer including its id, so
        // an extra call earlier in such a test changes the expected number.
        int id = next_id_++;
        send_line(json{{"id", id}, {"method", method}, {"params", params}}.dump());
        return answer(id);
    }
    json answer(int id) {
        for (;;) {
            auto line = read_line();
            // Returned as an error object, so a comparison with the expected answer fails with
            // readable text instead of a crash.
            if (!line) return json{{"error", "no answer"}};
            if (line->contains("id") && (*line)["id"] == id) {
                answered_after_events_.push_back(events_.size());
                return *line;
            }
            // Any line without the wanted id lands here, which includes answers to other requests.
            events_.push_back(*line);
        }
    }
    // The next event of that name (earlier events of other names stay queued).
    std::optional<json> event(const std::string& name) {
        // Searches the kept lines first and then reads on, so an event is found whether it came
        // before or after the last answer. The one returned is removed, and a second call gives
        // the next of that name.
        for (;;) {
            for (auto it = events_.begin(); it != events_.end(); ++it) {
                if ((*it)["event"] == name) {
                    json e = *it;
                    events_.erase(it);
                    return e;
                }
            }
            auto line = read_line();
            if (!line) return std::nullopt;
            events_.push_back(*line);
        }
    }
    // Open to changes so that a test can clear what it has already dealt with.
    std::deque<json>& events() { return events_; }

  private:
    int fd_;
    int next_id_ = 1;
    std::string buffer_;
    std::deque<json> events_;
    std::vector<std::size_t> answered_after_events_;
};

// A server on a fresh directory, ready when the constructor ends. The order of the members
// matters: the directory exists before the paths built from it, and the process is destroyed
// before the directory is removed under it.
struct Running {
    TempDir dir;
    // The "run" folder does not exist yet; the server has to create it.
    std::string socket = (dir.path / "run" / "sim.sock").string();
    std::string log_file;
    SimProcess process;
    explicit Running(const std::string& fixture = "bolt-mouse-keyboard.json", bool keep_log = false)
        : log_file(keep_log ? (dir.path / "sim.log").string() : std::string()),
          process(
              {"--socket", socket, "--fixture", velmora::sim::bundled_fixture(fixture).string()},
              log_file) {
        // An EXPECT, so the test goes on to its own checks of the connection, which then fail
        // where they can be read.
        EXPECT_TRUE(process.wait_ready(socket));
    }
    // Lines of the server's log that contain `text`.
    std::size_t log_lines(std::string_view text) const {
        // Reads the whole log again on each call and counts matching lines, not matches, since the
        // server may have written more meanwhile.
        std::ifstream in(log_file);
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
        return n;
    }
    bool wait_log_lines(std::string_view text, std::size_t n) const {
        return wait_log([&] { return log_lines(text) >= n; });
    }
    template <class Pred>
    bool wait_log(Pred pred) const {
        // Polls every 10 ms for about ten seconds; the log is written by another process, so a
        // line may show up a little after the answer that goes with it.
        for (int i = 0; i < kWaitMs / 10; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

// The first interface on the usage page. It makes a call of its own, which uses up one id, and
// gives 0 after recording a failure.
std::uint64_t device_id(Client& c, int usage_page) {
    auto list = c.call("hid.enumerate");
    for (const auto& d : list["ok"]["devices"])
        if (d["usage_page"] == usage_page) return d["id"].get<std::uint64_t>();
    ADD_FAILURE() << "no device on usage page " << usage_page << ": " << list.dump();
    return 0;
}

TEST(Server, HidRoundTripEventsHotplugAndTrace) {
    Running sim;
    Client a(sim.socket), b(sim.socket);
    ASSERT_TRUE(a.connected() && b.connected());

    auto list = a.call("hid.enumerate");
    // Two interfaces come from the fixture; the first is checked field by field, the other is
    // found by its usage page.
    ASSERT_EQ(list["ok"]["devices"].size(), 2u);
    const json& first = list["ok"]["devices"][0];
    EXPECT_EQ(first["name"], "USB Receiver");
    EXPECT_EQ(first["manufacturer"], "Logitech");
    EXPECT_EQ(first["serial"], nullptr);
    EXPECT_EQ(first["vendor_id"], 0x046D);
    EXPECT_EQ(first["product_id"], 0xC548);
    EXPECT_EQ(first["usage"], 2);
    std::uint64_t bolt = device_id(a, 0xFF00);

    auto opened = a.call("hid.open", {{"device", bolt}});
    ASSERT_TRUE(opened.contains("ok")) << opened.dump();
    int handle = opened["ok"]["handle"];
    auto written = a.call("hid.write", {{"handle", handle}, {"data", "10ff8102000000"}});
    // This is the client's fourth request: the list, the list inside device_id(), the open and
    // this write.
    EXPECT_EQ(written, (json{{"id", 4}, {"ok", json::object()}}));
    EXPECT_TRUE(a.events().empty());  // the answer came before the report it caused
    auto input = a.event("hid.input");
    ASSERT_TRUE(input);
    EXPECT_EQ((*input)["params"], (json{{"handle", handle}, {"data", "10ff8102000300"}}));

    // The arrival trigger: one report per paired slot, in order, to the opener only.
    ASSERT_TRUE(
        a.call("hid.write", {{"handle", handle}, {"data", "10ff8002020000"}}).contains("ok"));
    std::vector<std::string> reports;
    // The first of the four acknowledges the write itself; the other three carry slots 1, 2 and 3
    // in their second byte.
    for (int i = 0; i < 4; ++i) reports.push_back((*a.event("hid.input"))["params"]["data"]);
    EXPECT_EQ(reports, (std::vector<std::string>{"10ff8002000000", "100141000234b0",
                                                 "100241000178b3", "100341004225b0"}));
    b.call("control.list");  // a round trip: anything for b has arrived by now
    EXPECT_TRUE(b.events().empty());

    // The trace belongs to the world and not to a client, so b sees what a wrote, in the order it
    // was written.
    auto trace = b.call("control.trace");
    EXPECT_EQ(trace["ok"]["writes"], (json::array({{{"id", bolt}, {"data", "10ff8102000000"}},
                                                   {{"id", bolt}, {"data", "10ff8002020000"}}})));
    ASSERT_TRUE(b.call("control.clear_trace").contains("ok"));
    EXPECT_EQ(b.call("control.trace")["ok"]["writes"], json::array());

    ASSERT_TRUE(b.call("control.unplug", {{"key", "bolt"}}).contains("ok"));
    // Plug events go to every connected client, unlike input reports, which only the opener gets.
    EXPECT_EQ((*a.event("hid.removed"))["params"], (json{{"id", bolt}}));
    EXPECT_EQ((*b.event("hid.removed"))["params"], (json{{"id", bolt}}));
    // The handle is still in the connection's table after the unplug, so the error comes from the
    // device. Opening by the old id fails earlier, because the world no longer has that interface.
    EXPECT_EQ(a.call("hid.write", {{"handle", handle}, {"data", "10ff8102000000"}})["error"],
              "disconnected");
    EXPECT_EQ(a.call("hid.open", {{"device", bolt}})["error"], "not connected");

    auto plugged = b.call("control.plug", {{"key", "bolt"}});
    std::uint64_t again = plugged["ok"]["id"];
    // Plugging the same key again gives a new id, so an id kept from before cannot reach the new
    // interface.
    EXPECT_NE(again, bolt);
    auto added = a.event("hid.added");
    ASSERT_TRUE(added);
    EXPECT_EQ((*added)["params"]["id"], again);
    EXPECT_EQ((*added)["params"]["product_id"], 0xC548);

    // A handle whose device is gone can still be closed, once; after that its number is unknown.
    EXPECT_TRUE(a.call("hid.close", {{"handle", handle}}).contains("ok"));
    EXPECT_EQ(a.call("hid.close", {{"handle", handle}})["error"], "not connected");
    // After this round trip, whatever the closed handle could still have sent would be in the
    // queue.
    a.call("control.list");
    for (const auto& e : a.events()) EXPECT_NE(e["event"], "hid.input") << e.dump();
}

// Every case goes down the same connection, so each one also shows that the bad lines before it
// left the stream in step.
TEST(Server, BadLinesGetErrorAnswersAndTheConnectionStays) {
    Running sim;
    Client c(sim.socket);
    struct Case {
        const char* line;
        json answer;
    };
    // Whole answers are compared. The id is null where the line is not an object or has no integer
    // id, and the request's own id afterwards. -3 fails because only unsigned numbers are taken;
    // in the last case the byte 0xFF makes the entire line invalid, so even its good id 12 is not
    // used.
    for (
        const Case& k : std::vector<Case>{
            {"garbage", {{"id", nullptr}, {"error", "not a JSON object"}}},
            {"[1,2]", {{"id", nullptr}, {"error", "not a JSON object"}}},
            {R"({"id":"x","method":"hid.enumerate"})",
             {{"id", nullptr}, {"error", "\"id\" must be an integer"}}},
            {R"({"method":"hid.enumerate"})",
             {{"id", nullptr}, {"error", "\"id\" must be an integer"}}},
            {R"({"id":1})", {{"id", 1}, {"error", "\"method\" must be a text"}}},
            {R"({"id":2,"method":"nope"})", {{"id", 2}, {"error", "unknown method: nope"}}},
            {R"({"id":3,"method":"hid.open","params":[]})",
             {{"id", 3}, {"error", "\"params\" must be an object"}}},
            {R"({"id":4,"method":"hid.open","params":{}})",
             {{"id", 4}, {"error", "params.device: missing"}}},
            {R"({"id":5,"method":"hid.open","params":{"device":-3}})",
             {{"id", 5},
              {"error", "params.device: expected a number from 0 to 18446744073709551615"}}},
            {R"({"id":6,"method":"hid.write","params":{"handle":9,"data":"10"}})",
             {{"id", 6}, {"error", "not connected"}}},
            {R"({"id":7,"method":"control.inject","params":{"key":"bolt","data":"1g"}})",
             {{"id", 7}, {"error", "params.data: expected hex digits in pairs"}}},
            {R"({"id":8,"method":"control.unplug","params":{"key":"nope"}})",
             {{"id", 8}, {"error", "no interface with key \"nope\""}}},
            {R"({"id":9,"method":"control.load","params":{"fixture":{"interfaces":[{"key":1}]}}})",
             {{"id", 9}, {"error", "interfaces[0].key: expected a text"}}},
            {R"({"id":10,"method":"control.fault","params":{"key":"bolt","faults":{"slient":true}}})",
             {{"id", 10}, {"error", "faults.slient: unknown field"}}},
            {R"({"id":11,"method":"control.set","params":{"key":"bolt","device_index":1,"feature":"0x22g1","values":{}}})",
             {{"id", 11}, {"error", "params.feature: expected a feature id such as \"0x2201\""}}},
            {"{\"id\":12,\"method\":\"control.list\",\"params\":{\"x\":\"\xff\"}}",
             {{"id", nullptr}, {"error", "not a JSON object"}}},
        }) {
        c.send_line(k.line);
        auto answer = c.read_line();
        ASSERT_TRUE(answer) << k.line;
        EXPECT_EQ(*answer, k.answer) << k.line;
    }
    EXPECT_EQ(c.call("hid.enumerate")["ok"]["devices"].size(), 2u);
}

TEST(Server, FaultsStateAndLinkThroughControl) {
    Running sim;
    Client c(sim.socket);
    std::uint64_t bolt = device_id(c, 0xFF00);
    // One failure is ordered, so the first open fails with the chosen error and the next one
    // succeeds.
    ASSERT_TRUE(c.call("control.fault",
                       {{"id", bolt}, {"faults", {{"open_failures", 1}, {"open_error", "busy"}}}})
                    .contains("ok"));
    EXPECT_EQ(c.call("hid.open", {{"device", bolt}})["error"], "busy");
    int handle = c.call("hid.open", {{"device", bolt}})["ok"]["handle"];

    // A delayed reply still arrives (through the server's timer thread).
    ASSERT_TRUE(c.call("control.fault",
                       {{"key", "bolt"}, {"device_index", 1}, {"faults", {{"delay_ms", 5}}}})
                    .contains("ok"));
    // The write is answered at once; the reply follows as an event when the delay has passed.
    ASSERT_TRUE(
        c.call("hid.write", {{"handle", handle}, {"data", "10010011000000"}}).contains("ok"));
    auto reply = c.event("hid.input");
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["params"]["data"], "1101001104050000000000000000000000000000");

    ASSERT_TRUE(c.call("control.set", {{"key", "bolt"},
                                       {"device_index", 1},
                                       {"feature", "0x2201"},
                                       {"values", {{"dpi", 1600}}}})
                    .contains("ok"));
    auto state = c.call("control.state", {{"key", "bolt"}, {"device_index", 1}});
    EXPECT_EQ(state["ok"]["device"]["online"], true);
    // Stays false both when the feature is missing from the list and when its value did not
    // change, so either fails the check below.
    bool found = false;
    for (const auto& f : state["ok"]["device"]["features"])
        if (f["id"] == 0x2201) found = f["dpi"] == 1600;
    EXPECT_TRUE(found) << state.dump();

    ASSERT_TRUE(
        c.call("control.link", {{"key", "bolt"}, {"slot", 2}, {"online", false}}).contains("ok"));
    // In the arrival test above, slot 2 reported 100241000178b3 while online. With the link down
    // only the fifth byte differs, 41 in place of 01.
    EXPECT_EQ((*c.event("hid.input"))["params"]["data"], "100241004178b3");
    // Injected bytes reach the opener exactly as given, even though these four are fewer than the
    // seven of the other short reports.
    ASSERT_TRUE(c.call("control.inject", {{"id", bolt}, {"data", "1001040a"}}).contains("ok"));
    EXPECT_EQ((*c.event("hid.input"))["params"]["data"], "1001040a");
}

// The reports that reach a handle next, as hex.
std::vector<std::string> inputs(Client& c, std::size_t n) {
    std::vector<std::string> out;
    // Stops at the first event that does not come, so a missing report shows up as a shorter list
    // and costs one timeout, not several.
    for (std::size_t i = 0; i < n; ++i) {
        auto e = c.event("hid.input");
        if (!e) break;
        out.push_back((*e)["params"]["data"]);
    }
    return out;
}

// A long report written by its meaningful prefix (spaces allowed), padded to 20 bytes.
std::string long_report(std::string_view prefix) {
    std::string out;
    for (char ch : prefix)
        if (ch != ' ') out.push_back(ch);
    // Twenty bytes are 40 hex digits: "11010531 00c3 33" has 14 digits without its spaces, and 26
    // zeros are added.
    out.resize(40, '0');
    return out;
}

TEST(Server, DeviceActionsThroughControl) {
    Running sim("controls-mouse.json");
    Client c(sim.socket);
    int handle = c.call("hid.open", {{"device", device_id(c, 0xFF00)}})["ok"]["handle"];
    auto write = [&](const std::string& data) {
        ASSERT_TRUE(c.call("hid.write", {{"handle", handle}, {"data", data}}).contains("ok"));
        // Takes the reply off the queue, so the list compared later holds only reports caused by
        // control calls.
        ASSERT_EQ(inputs(c, 1).size(), 1u);  // its reply
    };
    const json mouse = {{"key", "bolt"}, {"device_index", 1}};
    // Works on a copy, so one call's extra fields do not leak into the next. A field given here
    // replaces one of the same name.
    auto with = [&](json extra) {
        json p = mouse;
        p.update(extra);
        return p;
    };

    // Nothing diverted: the press is reported natively.
    EXPECT_EQ(c.call("control.press", with({{"cid", "0x00c3"}}))["ok"], (json{{"sent", false}}));
    // The same control as 0x00c3 above, written as a number; both forms are accepted.
    ASSERT_TRUE(c.call("control.release", with({{"cid", 0xC3}})).contains("ok"));
    write(long_report("11010531 00c3 33"));  // gesture button: divert with raw XY
    write(long_report("11010821 01"));       // thumb wheel: diverted

    // The same press as before, but now diverted, so a report goes out and `sent` turns true.
    EXPECT_EQ(c.call("control.press", with({{"cid", "0x00c3"}}))["ok"], (json{{"sent", true}}));
    EXPECT_EQ(c.call("control.move", with({{"dx", -2}, {"dy", 60}}))["ok"], (json{{"sent", true}}));
    EXPECT_EQ(c.call("control.release", with({{"cid", 0xC3}}))["ok"], (json{{"sent", true}}));
    EXPECT_EQ(c.call("control.thumbwheel", with({{"rotation", -3}, {"tap", true}}))["ok"],
              (json{{"sent", true}}));
    ASSERT_TRUE(c.call("control.notify",
                       with({{"feature", "0x1004"}, {"function", 0}, {"params", "460402"}}))
                    .contains("ok"));
    // One report per call, in call order. Movement is sent as 16-bit two's complement: -2 is fffe,
    // 60 is 003c, and the wheel's -3 is fffd. Since the list begins with the diverted press, the
    // earlier press and release left no report behind.
    EXPECT_EQ(inputs(c, 5), (std::vector<std::string>{
                                long_report("1101050000c3"), long_report("11010510fffe003c"),
                                long_report("11010500"), long_report("11010800fffd00000008"),
                                long_report("11010400460402")}));

    struct Case {
        const char* method;
        json params;
        const char* error;
    };
    // Most of these stop while the parameters are read, just past a limit: 256 for a byte, 16 for
    // the function, 40000 for 16 bits. 0x0001 and index 3 are well formed and are refused by the
    // world, which is why those messages look different.
    for (const Case& k : std::vector<Case>{
             {"control.press", with({{"cid", "c3"}}),
              "params.cid: expected a control id such as \"0x00c3\""},
             {"control.press", with({{"cid", "0x0001"}}), "cid: the device has no control 0x0001"},
             {"control.press", mouse, "params.cid: missing"},
             {"control.move", with({{"dx", 40000}}),
              "params.dx: expected a number from -32768 to 32767"},
             {"control.thumbwheel", with({{"tap", 1}}), "params.tap: expected true or false"},
             {"control.thumbwheel", with({{"state", 256}}),
              "params.state: expected a number from 0 to 255"},
             {"control.notify", with({{"feature", "0x1004"}, {"function", 16}}),
              "params.function: expected a number from 0 to 15"},
             {"control.move",
              {{"key", "bolt"}, {"device_index", 3}},
              "\"bolt\" has no device at index 3"},
         }) {
        EXPECT_EQ(c.call(k.method, k.params)["error"], k.error)
            << k.method << " " << k.params.dump();
    }
}

TEST(Server, PairingThroughControl) {
    Running sim("controls-mouse.json");
    Client c(sim.socket);
    int handle = c.call("hid.open", {{"device", device_id(c, 0xFF00)}})["ok"]["handle"];
    // Unlike the helper in the test above, this one leaves the reply queued, so the lists below
    // begin with it.
    auto write = [&](const std::string& data) {
        ASSERT_TRUE(c.call("hid.write", {{"handle", handle}, {"data", data}}).contains("ok"));
    };
    const json bolt = {{"key", "bolt"}};

    write("10ff80c01e0100");
    auto started = inputs(c, 4);
    // inputs() may return fewer, and the indexing below needs all four.
    ASSERT_EQ(started.size(), 4u);
    EXPECT_EQ(started[1], "10ff5300000000");
    EXPECT_EQ(started[2], long_report("11ff4f 0100 00 00 01 5bb3 c1c2c3c4c5c6 0000 01"));
    write(long_report("11ff82c10100c1c2c3c4c5c60114"));
    // The second report carries the passkey as ASCII digits: 34 38 32 39 31 30 is 482910, the text
    // given to control.passkey below.
    EXPECT_EQ(inputs(c, 2),
              (std::vector<std::string>{"10ff82c1000000",
                                        long_report("11ff4d00343832393130c1c2c3c4c5c6")}));
    // The right digits as a number are refused, and the refusal leaves the pairing waiting for
    // them.
    EXPECT_EQ(c.call("control.passkey", {{"key", "bolt"}, {"digits", 482910}})["error"],
              "params.digits: expected a text");
    ASSERT_TRUE(c.call("control.passkey", {{"key", "bolt"}, {"digits", "482910"}}).contains("ok"));
    // The right passkey ends the pairing, and the device then arrives like the paired ones do,
    // with index 03 in the second byte.
    EXPECT_EQ(inputs(c, 2), (std::vector<std::string>{long_report("11ff540200c1c2c3c4c5c603"),
                                                      "10034100015bb3"}));

    ASSERT_TRUE(c.call("control.appear",
                       {{"key", "bolt"}, {"device", {{"address", "0a0b0c0d0e0f"}, {"name", "M"}}}})
                    .contains("ok"));
    EXPECT_EQ(inputs(c, 2).size(), 2u);  // discovery still runs: announced at once
    ASSERT_TRUE(c.call("control.pairing_error", {{"key", "bolt"}, {"code", 5}}).contains("ok"));
    // The code 5 is the fifth byte of the report. The error also ends the discovery, so the same
    // call is refused the second time.
    EXPECT_EQ(inputs(c, 1), (std::vector<std::string>{"10ff5301050000"}));
    EXPECT_EQ(c.call("control.pairing_error", {{"key", "bolt"}, {"code", 5}})["error"],
              "code: neither discovery nor pairing runs");
    EXPECT_EQ(
        c.call("control.appear", {{"key", "bolt-mouse-if"}, {"device", json::object()}})["error"],
        "\"bolt-mouse-if\" is not a receiver");

    // The receiver's own timers run on real time; a fixture can make its seconds short.
    auto loaded = c.call(
        "control.load",
        {{"fixture",
          {{"interfaces",
            {{{"key", "u"}, {"product_id", "0xc52b"}, {"receiver", {{"second_ms", 1}}}}}}}}});
    ASSERT_TRUE(loaded.contains("ok")) << loaded.dump();
    // Loading replaces the whole world, so the new receiver has to be looked up and opened again.
    int uh = c.call("hid.open", {{"device", device_id(c, 0xFF00)}})["ok"]["handle"];
    ASSERT_TRUE(c.call("hid.write", {{"handle", uh}, {"data", "10ff80b2010005"}}).contains("ok"));
    // The acknowledgement and the first notice follow the write; the last one, with 00 in place of
    // 01, is sent without a request when the receiver's timer has run out.
    EXPECT_EQ(inputs(c, 3),
              (std::vector<std::string>{"10ff80b2000000", "10ff4a01000000", "10ff4a00000000"}));
}

TEST(Server, SocketIsPrivateStaleSocketsAreReplacedAndSignalsEndCleanly) {
    TempDir dir;
    std::string socket = (dir.path / "nested" / "run" / "sim.sock").string();
    // A stale socket: bound, then left behind by a process that is gone.
    fs::create_directories(fs::path(socket).parent_path());
    ::chmod(fs::path(socket).parent_path().c_str(), 0700);
    {
        // Binding creates the socket file and closing the descriptor does not remove it, which
        // leaves what a killed server would. Nobody listens on it, so a connect is refused.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    SimProcess sim({"--socket", socket});
    ASSERT_TRUE(sim.wait_ready(socket));
    struct stat st {};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    // Only the owner may read or write the socket, whatever umask the test was started with.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second server on a live socket refuses and leaves it alone.
    SimProcess second({"--socket", socket});
    // The first server still answers on the path, so the second must give up with 1 and not treat
    // the file as stale.
    EXPECT_EQ(second.exit_code(), 1);
    Client c(socket);
    // The first server was started without a fixture, so its list is empty; that it answers shows
    // its socket was not replaced.
    EXPECT_EQ(c.call("hid.enumerate")["ok"]["devices"], json::array());

    sim.signal(SIGTERM);
    // The client above is still connected, and an open connection must not hold up the exit. Code
    // 0 rather than 143 shows that the signal was handled.
    EXPECT_EQ(sim.exit_code(), 0);
    EXPECT_FALSE(fs::exists(socket));

    // A folder the server creates is private.
    std::string fresh = (dir.path / "made" / "sim.sock").string();
    SimProcess third({"--socket", fresh});
    ASSERT_TRUE(third.wait_ready(fresh));
    ASSERT_EQ(::stat((dir.path / "made").c_str(), &st), 0);
    // The folder made here had no mode given by the test, unlike the one prepared above, so 0700
    // is the server's own doing.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    third.signal(SIGINT);
    EXPECT_EQ(third.exit_code(), 0);
}

TEST(Server, RefusesUnsafePlacesAndBadArguments) {
    TempDir dir;
    // The mode is set in a separate step because the umask would take bits away from one given at
    // creation.
    fs::create_directories(dir.path / "open");
    ::chmod((dir.path / "open").c_str(), 0777);
    std::ofstream((dir.path / "plain-file")) << "not a socket";
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    // Exit code 1 stands for a place or fixture the server will not use, 2 for a command line it
    // cannot read. The fixture case uses a good socket path, so the missing file is the only
    // reason to stop.
    for (const Case& k : std::vector<Case>{
             {{"--socket", (dir.path / "open" / "s.sock").string()}, 1},  // others may write there
             {{"--socket", (dir.path / "plain-file").string()}, 1},  // not a socket: left alone
             {{"--socket", (dir.path / "s.sock").string(), "--fixture",
               (dir.path / "none.json").string()},
              1},
             {{}, 2},
             {{"--socket"}, 2},
             {{"--socket", "x", "--colour"}, 2},
         }) {
        SimProcess p(k.args);
        ASSERT_TRUE(p.started());
        EXPECT_EQ(p.exit_code(), k.code) << (k.args.empty() ? "" : k.args[0]);
    }
    // The refused path must still be there: only a stale socket may be replaced, not somebody's
    // file.
    EXPECT_TRUE(fs::exists(dir.path / "plain-file"));
}

TEST(Server, FastStartStopRunsNeverLeaveTheSocket) {
    TempDir dir;
    // The moment the signal lands differs from run to run, so the start is tried many times, each
    // with its own path.
    for (int run = 0; run < 30; ++run) {
        const std::string socket = (dir.path / ("s" + std::to_string(run) + ".sock")).string();
        SimProcess sim({"--socket", socket});
        // The earliest moment a user could see the server: its socket file exists.
        struct stat st {};
        // Polls each millisecond to send the signal as early as possible, perhaps before the event
        // loop runs. wait_ready() would be too late, as it waits until the server takes
        // connections.
        for (int i = 0; i < kWaitMs && ::lstat(socket.c_str(), &st) != 0; ++i) {
            if (sim.exit_code(false)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        sim.signal(SIGTERM);
        // An unhandled SIGTERM would show as 143, so 0 means the handler was in place before the
        // socket file appeared.
        ASSERT_EQ(sim.exit_code(), 0) << "run " << run;
        ASSERT_FALSE(fs::exists(socket)) << "run " << run;
    }
}

TEST(Server, AClientThatDoesNotReadIsClosedAndOthersGoOn) {
    Running r;
    Client c(r.socket);
    auto handle = c.call("hid.open", {{"device", device_id(c, 0xFF00)}})["ok"]["handle"];
    // Large writes fill the trace, so that each trace answer is several MiB.
    const std::string big = "10" + std::string(2 * 400000, '0');
    // Each write is 400001 bytes, 800002 hex digits, which still fits in a line of 1 MiB. Eight of
    // them make a trace answer of about 6.4 million characters, so two fit in the 16 MiB outbox
    // and the third does not.
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(c.call("hid.write", {{"handle", handle}, {"data", big}})["ok"], json::object());

    const int asked = 6;
    for (int i = 0; i < asked; ++i) {
        // The server may close the connection while requests are still being sent, so a failed
        // send is an expected end and not an error.
        if (!c.try_send_line(json{{"id", 1000 + i}, {"method", "control.trace"}}.dump())) break;
    }
    int answered = 0;
    // Takes in whatever was sent before the close. An answer cut off in the middle has no newline
    // and is not counted.
    while (auto line = c.read_line()) {
        ASSERT_TRUE(line->contains("ok"));
        ++answered;
    }
    EXPECT_LT(answered, asked);  // the connection ended before all were answered

    // Only the client that did not read is dropped; the server goes on serving.
    Client other(r.socket);
    EXPECT_TRUE(other.call("hid.enumerate").contains("ok"));
}

// The lowest descriptor number the process does not use: a limit there fails the next open.
std::optional<rlim_t> lowest_free_fd(pid_t pid) {
    // The names in /proc/<pid>/fd are the numbers of the open descriptors. With 0, 1, 2, 3 and 5
    // in use the result is 4.
    std::set<long> used;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        used.insert(std::stol(entry.path().filename().string()));
    // The list cannot be read, for instance because the process has ended.
    if (ec) return std::nullopt;
    long fd = 0;
    while (used.contains(fd)) ++fd;
    return static_cast<rlim_t>(fd);
}

TEST(Server, AcceptOutOfDescriptorsBacksOffWithOneWarningPerEpisode) {
    Running r("bolt-mouse-keyboard.json", true);
    const pid_t pid = r.process.pid();
    rlimit normal{};
    // Without a new limit, prlimit() only reads the current one, which is put back after each
    // episode.
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &normal), 0);
    constexpr std::string_view kWarning = "accept failed";
    constexpr std::string_view kRetry = "accept still failing";
    // Two rounds, because the second shows that a recovery resets the pause and that a new
    // shortage gets a warning of its own.
    for (std::size_t episode = 1; episode <= 2; ++episode) {
        // Every earlier client (the readiness probe, the last episode's) is gone, so that no
        // descriptor frees up below the limit.
        ASSERT_TRUE(r.wait_log_lines("client disconnected", episode));
        auto free_fd = lowest_free_fd(pid);
        ASSERT_TRUE(free_fd);
        // The soft limit forbids numbers from this one upwards, though higher ones already open
        // stay usable, so the next accept fails. The hard limit is left as it was, or an ordinary
        // user could not raise the soft one again.
        rlimit starved{*free_fd, normal.rlim_max};
        ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &starved, nullptr), 0);
        // Counted before the client connects, since the log already holds the retries of the last
        // episode.
        const std::size_t retries = r.log_lines(kRetry);
        Client waiting(r.socket);  // connects through the backlog; accept cannot take it
        ASSERT_TRUE(waiting.connected());
        // Several failed tries (the first, then after 100 ms and after 200 ms more), or the
        // spin of a server that does not pause.
        ASSERT_TRUE(r.wait_log(
            [&] { return r.log_lines(kRetry) >= retries + 2 || r.log_lines(kWarning) > episode; }));
        // With the limit lifted, the next retry takes the waiting client from the backlog; it does
        // not have to connect again.
        ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &normal, nullptr), 0);
        // Retries are logged with different words, so this counts the warnings alone: one per
        // episode so far.
        EXPECT_EQ(r.log_lines(kWarning), episode);
        EXPECT_TRUE(waiting.call("hid.enumerate").contains("ok"));
        EXPECT_TRUE(r.wait_log_lines("accepting clients again", episode));
    }
}

}  // namespace

namespace {

TEST(Server, DesktopTrustAndApplicationsThroughControl) {
    Running sim;
    // One client plays the program under test and the other the tester, which shows that the
    // desktop's state is shared between connections.
    Client agent(sim.socket), test(sim.socket);
    ASSERT_TRUE(agent.connected() && test.connected());

    // Start: not trusted, nothing frontmost, nothing running.
    EXPECT_EQ(agent.call("ax.is_trusted")["ok"], (json{{"trusted", false}}));
    EXPECT_EQ(agent.call("ax.is_trusted", {{"prompt", true}})["ok"], (json{{"trusted", false}}));
    EXPECT_EQ(agent.call("app.frontmost")["ok"], (json{{"bundle_id", nullptr}}));
    EXPECT_EQ(agent.call("app.running_count", {{"bundle_id", "org.velmora.velmora"}})["ok"],
              (json{{"count", 0}}));

    ASSERT_TRUE(test.call("control.ax_trust", {{"trusted", true}}).contains("ok"));
    ASSERT_TRUE(test.call("control.frontmost", {{"bundle_id", "com.apple.Safari"}}).contains("ok"));
    ASSERT_TRUE(
        test.call("control.running", {{"bundle_id", "org.velmora.velmora"}, {"count", 2}})
            .contains("ok"));
    EXPECT_EQ(agent.call("ax.is_trusted", {{"prompt", true}})["ok"], (json{{"trusted", true}}));
    EXPECT_EQ(agent.call("app.frontmost")["ok"], (json{{"bundle_id", "com.apple.Safari"}}));
    EXPECT_EQ(agent.call("app.running_count", {{"bundle_id", "org.velmora.velmora"}})["ok"],
              (json{{"count", 2}}));

    // Every check is counted, and every one that asked for the prompt.
    EXPECT_EQ(test.call("control.desktop")["ok"],
              (json{{"trusted", true},
                    {"checks", 3},
                    {"prompts", 2},
                    {"watches", 0},
                    {"frontmost", "com.apple.Safari"},
                    {"running", {{"org.velmora.velmora", 2}}}}));

    ASSERT_TRUE(test.call("control.frontmost", {{"bundle_id", nullptr}}).contains("ok"));
    ASSERT_TRUE(
        test.call("control.running", {{"bundle_id", "org.velmora.velmora"}, {"count", 0}})
            .contains("ok"));
    EXPECT_EQ(agent.call("app.frontmost")["ok"], (json{{"bundle_id", nullptr}}));
    // A count of 0 removes the entry, so the object is empty again and does not list a zero.
    EXPECT_EQ(test.call("control.desktop")["ok"]["running"], json::object());

    // Bad parameters name the field; nothing changes.
    EXPECT_EQ(agent.call("ax.is_trusted", {{"prompt", 1}})["error"],
              "params.prompt: expected true or false");
    EXPECT_EQ(test.call("control.ax_trust")["error"], "params.trusted: missing");
    EXPECT_EQ(test.call("control.frontmost", {{"bundle_id", 5}})["error"],
              "params.bundle_id: expected a text or null");
    EXPECT_EQ(test.call("control.running", {{"bundle_id", "x"}, {"count", -1}})["error"],
              "params.count: expected a number from 0");
    EXPECT_EQ(agent.call("app.running_count")["error"], "params.bundle_id: missing");
    // Still 3: the check refused for its bad parameter was not counted.
    EXPECT_EQ(test.call("control.desktop")["ok"]["checks"], 3);
}

// A watch answers the state and subscribes in one step; changes then come to each watcher,
// once per change, in order, and to no one else.
TEST(Server, DesktopWatchAnswersTheStateAndPushesEachChange) {
    Running sim;
    Client watcher(sim.socket), other(sim.socket), test(sim.socket);
    // Set before the watch begins, so it must appear in the answer and not as an event.
    ASSERT_TRUE(test.call("control.frontmost", {{"bundle_id", "com.apple.Safari"}}).contains("ok"));
    EXPECT_EQ(watcher.call("desktop.watch")["ok"],
              (json{{"trusted", false}, {"frontmost", "com.apple.Safari"}}));

    // Seven calls but four events: the repeated trust, the repeated null (a missing bundle_id
    // means the same) and the refused 1 give none. An empty text is a value of its own, different
    // from null.
    for (const auto& [method, params] : std::vector<std::pair<std::string, json>>{
             {"control.ax_trust", {{"trusted", true}}},
             {"control.ax_trust", {{"trusted", true}}},  // no change, no event
             {"control.frontmost", {{"bundle_id", nullptr}}},
             {"control.frontmost", json::object()},  // none again
             {"control.frontmost", {{"bundle_id", ""}}},
             {"control.ax_trust", {{"trusted", 1}}},  // refused, no event
             {"control.ax_trust", {{"trusted", false}}}})
        test.call(method, params);
    watcher.call("control.list");  // a round trip: every event for it has arrived by now
    // The whole queue is compared, so an extra event, a missing one or a changed order fails.
    EXPECT_EQ(json(watcher.events()),
              (json{{{"event", "ax.trust"}, {"params", {{"trusted", true}}}},
                    {{"event", "app.frontmost"}, {"params", {{"bundle_id", nullptr}}}},
                    {{"event", "app.frontmost"}, {"params", {{"bundle_id", ""}}}},
                    {{"event", "ax.trust"}, {"params", {{"trusted", false}}}}}));
    other.call("control.list");
    EXPECT_TRUE(other.events().empty());

    // Whichever comes first, the answer and the events after it end at the state set.
    {
        Client late(sim.socket);
        // Sent without waiting, so the server may see the watch or the change below first. Watch
        // first gives false and then an event with true; change first gives true and no event.
        late.send_line(json{{"id", 1}, {"method", "desktop.watch"}}.dump());
        test.call("control.ax_trust", {{"trusted", true}});
        bool trusted = late.answer(1)["ok"]["trusted"];
        late.call("control.list");
        // The last event decides; with none, the value from the answer stands.
        for (const auto& e : late.events()) trusted = e["params"]["trusted"];
        EXPECT_TRUE(trusted);
    }  // a watcher that leaves is told nothing more
    ASSERT_TRUE(test.call("control.ax_trust", {{"trusted", false}}).contains("ok"));
    watcher.events().clear();  // those told before
    watcher.call("control.list");
    // Clearing leaves exactly the two changes made around the late watcher. They still arrive
    // here, so its leaving did not disturb the other watch.
    EXPECT_EQ(json(watcher.events()),
              (json{{{"event", "ax.trust"}, {"params", {{"trusted", true}}}},
                    {{"event", "ax.trust"}, {"params", {{"trusted", false}}}}}));

    const auto desktop = test.call("control.desktop")["ok"];
    // Two watches were asked for, and the count keeps the one whose client has gone.
    EXPECT_EQ(desktop["watches"], 2);
    EXPECT_EQ(desktop["checks"], 0);  // watching is not checking
}

// The closing answer still goes out before the connection ends.
TEST(Server, ALineOverTheLimitIsAnsweredAndThenTheConnectionCloses) {
    Running sim;
    Client c(sim.socket);
    // A good round trip first, so that what follows is the long line's doing.
    ASSERT_TRUE(c.call("control.list").contains("ok"));
    (void)c.try_send_line(std::string(2 << 20, 'x'));  // the server stops reading part way
    // The server gives up once a little over 1 MiB has come without a newline, so this answer is
    // sent before the line is complete and has no id to name.
    EXPECT_EQ(c.read_line(),
              (json{{"id", nullptr}, {"error", "line too long (over 1 MiB); closing"}}));
    EXPECT_EQ(c.read_line(), std::nullopt);
}

// Requests sent in one burst: the answers in order, the reports in order, each answer before
// the report its write caused, however the lines are gathered into writes.
TEST(Server, AnswersAndTheReportsTheyCauseKeepTheirOrderInABurst) {
    Running sim;
    Client c(sim.socket);
    const auto handle = c.call("hid.open", {{"device", device_id(c, 0xFF00)}})["ok"]["handle"];
    constexpr int kWrites = 40;
    std::string burst;
    for (int i = 0; i < kWrites; ++i) {
        char ping[32];
        // Six hex digits hold the number, so the last write, 39, ends in 000027 and its reply can
        // be told apart from the others.
        std::snprintf(ping, sizeof ping, "10010011%06x", i);  // the mouse's root ping, data i
        burst += json{{"id", 100 + i},
                      {"method", "hid.write"},
                      {"params", {{"handle", handle}, {"data", ping}}}}
                     .dump() +
                 "\n";
    }
    // The newline at the end is cut because try_send_line() adds one, so all 40 requests go out as
    // one piece of data.
    ASSERT_TRUE(c.try_send_line(burst.substr(0, burst.size() - 1)));
    int answered = 0;
    int reported = 0;
    // Lines are read raw here, since call() would sort them into answers and events and lose how
    // the two are mixed.
    while (answered < kWrites || reported < kWrites) {
        auto line = c.read_line();
        ASSERT_TRUE(line) << answered << " answers, " << reported << " reports";
        if (line->contains("id")) {
            EXPECT_EQ((*line)["id"], 100 + answered);
            EXPECT_TRUE(line->contains("ok")) << line->dump();
            ++answered;
            continue;
        }
        ASSERT_EQ((*line)["event"], "hid.input") << line->dump();
        const std::string data = (*line)["params"]["data"];
        // Digits 12 and 13 are the seventh byte, where the reply repeats the last byte of the
        // ping. Numbers up to 39 fit in it, so it gives the place in the order.
        EXPECT_EQ(std::stoi(data.substr(12, 2), nullptr, 16), reported) << data;  // the ping data
        ++reported;
        // Checked at each report, so a report that overtakes its answer fails even if the totals
        // agree at the end.
        EXPECT_LE(reported, answered);
    }
}

}  // namespace
