// The listener's socket file and who may use it: the private folder and mode, the 104-byte
// limit, the takeover of a dead socket only, the removal of its own file only, other users
// refused, and the back-off while the system is short of descriptors.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "service_fixture.hpp"
#include "velmora/base/log.hpp"

namespace velmora::agent {
namespace {

using namespace testing;

// Lets a test pass any request alternative directly; the wrapper is built in one place.
ipc::AgentRequest req(auto value) {
    return ipc::AgentRequest{std::move(value)};
}

// lstat looks at the entry itself and does not follow a symbolic link. The mask keeps the
// permission bits with set-id and sticky bits, and drops the file type.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A socket file whose listener has gone.
void leave_dead_socket(const std::string& path) {
    // Closing a bound Unix socket does not remove its file, so the path stays behind with nobody
    // to accept. The path must fit sun_path, because it is copied without a length check.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size())),
              0);
    ::close(fd);
}

// Neither parent folder exists beforehand, so the agent has to create the whole chain.
TEST(ListenerE2e, ThePrivateSocketAndItsRemoval) {
    TempDir runtime;
    AgentOptions options;
    options.runtime_dir = runtime.path + "/missing/parents";
    auto agent = std::make_unique<TestAgent>(options);
    ASSERT_TRUE(wait_listening(*agent));
    EXPECT_EQ(mode_of(options.runtime_dir + "/velmora"), 0700u);
    EXPECT_EQ(mode_of(agent->socket_path) & 0777, 0600u);
    const auto path = agent->socket_path;
    // Stopped explicitly while the object is still alive, so the missing file is the result of the
    // shutdown itself.
    agent->stop();
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

// Three things can already sit at the path: a dead socket is replaced, a live one and a regular
// file are left as they are.
TEST(ListenerE2e, OnlyADeadSocketOfOursIsReplaced) {
    TempDir runtime;
    ASSERT_EQ(::mkdir((runtime.path + "/velmora").c_str(), 0700), 0);
    const std::string path = runtime.path + "/velmora/agent.sock";
    AgentOptions options;
    options.runtime_dir = runtime.path;

    leave_dead_socket(path);
    {
        log::CaptureSink logs("info");
        TestAgent agent(options);
        ASSERT_TRUE(wait_listening(agent));
        // Logged just after the socket starts listening, so it may come a moment later.
        ASSERT_TRUE(eventually([&] {
            return logs.find("IPC server listening", "velmora_agent::server").size() == 1;
        }));
        // A live listener is left alone.
        log::CaptureSink second_logs("warn");
        // Shares the runtime folder with the first agent and so wants the same path.
        TestAgent second(options);
        ASSERT_TRUE(eventually([&] {
            return second_logs.find("could not bind IPC socket; IPC disabled").size() == 1;
        }));
        RawClient client(agent.socket_path);
        EXPECT_TRUE(client.call(req(ipc::Request::ProtocolVersion{})));
        // Stopping an agent that never bound must not unlink the path, or the first agent would go
        // on listening on a socket no client can find.
        second.stop();
        EXPECT_TRUE(RawClient(path).connected());  // the second one removed nothing
    }
    // Not a socket: untouched.
    {
        // fopen fails on a socket file, so this also relies on the first agent having removed its
        // own when the block above ended.
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_TRUE(f);
        std::fclose(f);
        log::CaptureSink logs("warn");
        TestAgent agent(options);
        ASSERT_TRUE(eventually(
            [&] { return logs.find("could not bind IPC socket; IPC disabled").size() == 1; }));
        // Stopped before the check, so both the bind attempt and the clean-up have had their
        // chance to touch the file.
        agent.stop();
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
    }
}

TEST(ListenerE2e, AFolderOthersMayWriteIsRefused) {
    TempDir runtime;
    ASSERT_EQ(::mkdir((runtime.path + "/velmora").c_str(), 0700), 0);
    // A separate chmod, because the mode given to mkdir is reduced by the umask and the write bits
    // for group and others could be lost.
    ASSERT_EQ(::chmod((runtime.path + "/velmora").c_str(), 0777), 0);
    log::CaptureSink logs("warn");
    AgentOptions options;
    options.runtime_dir = runtime.path;
    TestAgent agent(options);
    ASSERT_TRUE(eventually(
        [&] { return logs.find("could not bind IPC socket; IPC disabled").size() == 1; }));
    auto warning = logs.find("could not bind IPC socket; IPC disabled").front();
    EXPECT_NE(warning.get("error")->find("writable by group or others"), std::string::npos);
    EXPECT_FALSE(agent.listening());
}

TEST(ListenerE2e, SocketPathsOf104And105Bytes) {
    TempDir base;
    const std::string suffix = "/velmora/agent.sock";
    for (const std::size_t length : {std::size_t{104}, std::size_t{105}}) {
        SCOPED_TRACE(length);
        // Fills the path up to the exact length: one slash and the 19 bytes of the suffix are
        // fixed. With a base of 20 bytes, 104 leaves a pad of 64 and 105 one of 65.
        const std::size_t pad = length - base.path.size() - 1 - suffix.size();
        AgentOptions options;
        // The low bit of the length picks the fill letter, r for 104 and s for 105, so the two
        // rounds use different folder names.
        options.runtime_dir = base.path + "/" + std::string(pad, 'r' + (length & 1));
        log::CaptureSink logs("info");
        TestAgent agent(options);
        ASSERT_EQ(agent.socket_path.size(), length);
        if (length == 104) {
            ASSERT_TRUE(wait_listening(agent));
            RawClient client(agent.socket_path);
            EXPECT_TRUE(client.call(req(ipc::Request::ProtocolVersion{})));
        } else {
            ASSERT_TRUE(eventually(
                [&] { return logs.find("could not bind IPC socket; IPC disabled").size() == 1; }));
            // Linux has room for 108 bytes in sun_path, so there the refusal at 105 can't come
            // from the system's own limit.
            EXPECT_EQ(logs.find("could not bind IPC socket; IPC disabled").front().get("error"),
                      "local socket name length exceeds capacity of sun_path of sockaddr_un");
            EXPECT_FALSE(agent.listening());
        }
    }
}

// Runs `body` in a child process as another uid; its exit status.
int as_other_user(const std::function<int()>& body) {
    // The change of user can't be undone in this process, so a child makes it and reports back
    // through its exit status. 90 means the identity could not be changed and 99 that the child
    // did not exit normally; bodies should return other small values.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first: once the uid is no longer root, setgid would be refused.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(ListenerE2e, AnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another uid";
    log::CaptureSink logs("warn");
    TestAgent agent;
    ASSERT_TRUE(wait_listening(agent));
    const std::string path = agent.socket_path;
    // The private folder keeps another user from even reaching the socket.
    EXPECT_EQ(as_other_user([&] { return RawClient(path).connected() ? 1 : 0; }), 0);

    // Opened up (a permissive set-up): the peer check closes the connection at once.
    ASSERT_EQ(::chmod(agent.runtime_dir.c_str(), 0755), 0);
    // Each folder on the way needs search permission for others, and the socket needs write
    // permission to be connected to. With all three opened, only the peer check is left to refuse
    // the client.
    ASSERT_EQ(::chmod((agent.runtime_dir + "/velmora").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
    // Built before the fork: the child of a threaded process must not allocate.
    Bytes framed;
    (void)ipc::append_frame(
        framed, ipc::encode_request_frame(ipc::RequestFrame{
                    ipc::RequestFrame::Request{ipc::RequestContext{ipc::Clock::now() + 10s, {}}, 0,
                                               ipc::Request::ProtocolVersion{}}}));
    // 0 means connected and then closed by the agent, 2 that no connection was made, 3 that the
    // agent kept it open. The separate codes tell a file permission refusal from a failed peer
    // check.
    const int outcome = as_other_user([&] {
        RawClient client(path);
        if (!client.connected()) return 2;
        client.send_raw(framed);
        return client.closed_by_agent() ? 0 : 3;
    });
    EXPECT_EQ(outcome, 0);
    // Exactly one line, since the first child never reached the socket and so gave the agent no
    // peer to refuse.
    EXPECT_TRUE(eventually(
        [&] { return logs.find("IPC connection refused: the peer is another user").size() == 1; }));
}

TEST(ListenerE2e, AcceptBacksOffWhileShortOfDescriptors) {
    log::CaptureSink logs("warn");
    // The accept callback runs in the agent while the test reads the times here, so both sides
    // take this lock.
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> tries;
    AgentOptions options;
    options.backoff_initial = 20ms;
    options.backoff_max = 50ms;
    options.accept = [&](int fd) {
        {
            std::lock_guard lock(mutex);
            tries.push_back(std::chrono::steady_clock::now());
            // The first five calls fail as if the process had no descriptors left; the sixth is
            // the first to reach the real accept. The lock is released before that call.
            if (tries.size() <= 5) {
                errno = EMFILE;
                return -1;
            }
        }
        return ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    };
    TestAgent agent(options);
    ASSERT_TRUE(eventually([&] { return agent.listening(); }));
    RawClient client(agent.socket_path);
    // The kernel completes a connect as soon as the socket listens and has room in its queue, so
    // the client counts as connected while accept is still failing. Its request is answered once a
    // try succeeds.
    ASSERT_TRUE(client.connected());
    EXPECT_TRUE(client.call(req(ipc::Request::ProtocolVersion{})));
    std::lock_guard lock(mutex);
    // Six time stamps give the five gaps checked below. There may be more, as accept can be called
    // again after the client was taken.
    ASSERT_GE(tries.size(), 6u);
    // Pauses of 20, 40, then 50 ms at most between the failing tries, never none.
    const std::chrono::milliseconds pauses[] = {20ms, 40ms, 50ms, 50ms, 50ms};
    // Only lower bounds are checked: a busy machine may stretch a pause, but nothing may shorten
    // it.
    for (std::size_t i = 0; i < 5; ++i) EXPECT_GE(tries[i + 1] - tries[i], pauses[i]) << i;
    // Five failures in a row leave a single warning, so a long shortage does not flood the log.
    EXPECT_EQ(logs.find("IPC accept failed", "velmora_agent::server").size(), 1u);
}

}  // namespace
}  // namespace velmora::agent
