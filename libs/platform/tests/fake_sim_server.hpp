/*
 * Listens on a Unix stream socket and answers newline-delimited JSON through a handler that the
 * test supplies. An accept thread starts one reader thread per connection; a reader cuts the
 * incoming bytes into lines, calls the handler, records the request and sends the answer. Tests
 * wait on that record and can push unasked lines. One mutex covers the client list, the record and
 * the sending, so an answer and a pushed line cannot mix on a socket.
 */
#pragma once
// A small in-test server speaking the simulator's protocol on one socket.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace velmora::platform::testing {

// Serves one socket; each request line goes to the handler, whose lines are written back
// in one piece.
class FakeSimServer {
  public:
    using json = nlohmann::json;
    using Handler = std::function<std::vector<json>(const json& request)>;

    FakeSimServer(std::string path, Handler handler)
        : path_(std::move(path)), handler_(std::move(handler)) {
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        ::unlink(path_.c_str());
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, 4) != 0)
            ADD_FAILURE() << "cannot serve " << path_ << ": " << std::strerror(errno);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    // The order matters: shutting down the listening socket ends the accept loop, and once that
    // thread is joined no client or reader can be added. Only then are the clients shut down,
    // which ends each recv so that the readers can be joined.
    ~FakeSimServer() {
        ::shutdown(listen_fd_, SHUT_RDWR);
        acceptor_.join();
        drop_clients();
        for (auto& t : readers_) t.join();
        ::close(listen_fd_);
        ::unlink(path_.c_str());
    }

    // An event line to every client.
    void push(const json& line) {
        std::lock_guard lock(mutex_);
        for (int fd : clients_) send_line(fd, line);
    }

    // Shuts down without closing: the reader that owns the descriptor closes it after its recv has
    // returned.
    void drop_clients() {
        std::lock_guard lock(mutex_);
        for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
    }

    // Waits until `count` requests of `method` have come in; returns them.
    std::vector<json> requests(const std::string& method, std::size_t count = 1) {
        std::unique_lock lock(mutex_);
        std::vector<json> found;
        // A count of 0 is met at once and gives what has been recorded so far. After a timeout the
        // shorter list is returned, so the caller has to check its size.
        cv_.wait_for(lock, kPatience, [&] {
            found.clear();
            for (const auto& r : requests_)
                if (r.value("method", "") == method) found.push_back(r);
            return found.size() >= count;
        });
        return found;
    }

  private:
    static void send_line(int fd, const json& line) {
        const auto text = line.dump() + "\n";
        (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    }

    void accept_loop() {
        for (;;) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::lock_guard lock(mutex_);
            // Listed before its reader starts, so the reader always finds the descriptor to remove
            // when it ends.
            clients_.push_back(fd);
            readers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        std::string buffer;
        char chunk[4096];
        for (;;) {
            const auto n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            // One recv may bring several lines or part of one; an unfinished line stays in the
            // buffer for the next round.
            for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
                const auto request = json::parse(buffer.substr(0, nl));
                buffer.erase(0, nl + 1);
                std::vector<json> lines = handler_(request);
                std::string out;
                for (const auto& l : lines) out += l.dump() + "\n";
                // Recording and answering share one lock, so a test that sees the request through
                // requests() knows the answer has been sent, and a later push comes after it.
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
                cv_.notify_all();
                if (!out.empty()) (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
            }
        }
        std::lock_guard lock(mutex_);
        std::erase(clients_, fd);
        ::close(fd);
    }

    std::string path_;
    Handler handler_;
    int listen_fd_ = -1;
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<int> clients_;
    std::vector<std::thread> readers_;
    std::vector<json> requests_;
};

}  // namespace velmora::platform::testing
