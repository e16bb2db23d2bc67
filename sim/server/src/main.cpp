// velmora-sim: serves the simulated HID devices on a Unix socket.

#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <cstdio>
#include <optional>

#include "listen_socket.hpp"
#include "server.hpp"
#include "velmora/base/log.hpp"
#include "velmora/sim/uhid.hpp"
#include "velmora/sim/world.hpp"

namespace {
constexpr std::string_view kTarget = "velmora_sim::server";
}

// Sets up in an order that matters: signals, fixture, socket, optional kernel devices, server.
// Returns 0 for help or after a stop by signal, 1 when a step fails and 2 for bad arguments.
int main(int argc, char** argv) {
    using namespace velmora;
    CLI::App app{"Simulated HID devices for velmora and velmora-agent"};
    std::string socket_path;
    std::string fixture;
    app.add_option("--socket", socket_path, "Unix socket to serve")->required();
    app.add_option("--fixture", fixture, "World to load at start (JSON)");
    bool uhid = false;
    app.add_flag("--uhid", uhid, "Also present the interfaces as kernel HID devices (/dev/uhid)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "velmora-sim: %s\n", e.what());
        return 2;
    }

    log::try_install_global(log::Filter::from_env(), log::make_stderr_sink());
    ::signal(SIGPIPE, SIG_IGN);

    try {
        // The 1 tells asio that a single thread runs the loop, so handlers do not overlap.
        asio::io_context io(1);
        sim::World world;
        // Empty until the socket is open, but declared here because the signal handler refers to
        // it. Coming after `io` and `world`, it is destroyed before them.
        std::optional<sim::server::Server> server;
        // Before the socket exists: a signal at any moment after it appears must end the
        // server cleanly and take the socket file with it.
        asio::signal_set signals(io, SIGTERM, SIGINT);
        bool stopping = false;
        // Called from io.poll() or io.run(), not in signal context, so it may log and use the
        // server.
        signals.async_wait([&](std::error_code ec, int signal) {
            if (ec) return;
            VLOG_INFO(kTarget, "stopping", log::field("signal", signal));
            stopping = true;
            if (server) server->stop();
            io.stop();
        });
        if (!fixture.empty()) {
            if (auto loaded = world.load_file(fixture); !loaded) {
                VLOG_ERROR(kTarget, "cannot load the fixture", log::field("error", loaded.error()));
                return 1;
            }
        }
        io.poll();  // a signal during the load ends the program before it serves
        // The socket has not been created yet, so there is no file to remove.
        if (stopping) return 0;
        auto fd = sim::server::listen_on(socket_path);
        if (!fd) {
            VLOG_ERROR(kTarget, "cannot serve the socket", log::field("error", fd.error()));
            return 1;
        }
        // Declared after `world`, so the devices started from it are destroyed first.
        std::unique_ptr<sim::uhid::Frontend> kernel_devices;
        if (uhid) {
            auto started = sim::uhid::Frontend::start(world);
            if (!started) {
                VLOG_ERROR(kTarget, "cannot present kernel HID devices",
                           log::field("error", started.error()));
                return 1;
            }
            kernel_devices = std::move(*started);
        }
        server.emplace(io, world, *fd, socket_path);
        server->start();
        VLOG_INFO(kTarget, "serving", log::field("socket", socket_path),
                  log::field("fixture", fixture));
        // Blocks until the handler calls io.stop(); the pending signal wait keeps the loop from
        // running out of work.
        io.run();
        // After a signal this is the second call, so Server::stop() has to allow for that.
        server->stop();
    } catch (const std::exception& e) {
        VLOG_ERROR(kTarget, "velmora-sim failed", log::field("error", e.what()));
        return 1;
    }
    return 0;
}
