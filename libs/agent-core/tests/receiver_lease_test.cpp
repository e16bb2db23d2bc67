/*
 * Checks how capture and pairing share the one receiver permit. Capture tries once and gets an
 * answer immediately, while pairing waits up to a timeout. Pairing raises the in-use flag as it
 * waits, which is the signal for capture to let go, and the flag drops on timeout or when the
 * pairing permit is destroyed.
 */
#include "velmora/agent_core/receiver_lease.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <thread>

namespace velmora::agent_core {
namespace {

using namespace std::chrono_literals;

// Blocks the calling thread until the coroutine ends, since run() returns once its work is done. A
// timeout and an exception both come back as an empty optional.
std::optional<ReceiverLease::Permit> take_for_pairing(ReceiverLease& lease,
                                                      std::chrono::milliseconds timeout) {
    asio::io_context io;
    std::optional<ReceiverLease::Permit> out;
    asio::co_spawn(io, lease.take_for_pairing(timeout),
                   [&](std::exception_ptr e, std::optional<ReceiverLease::Permit> p) {
                       if (!e) out = std::move(p);
                   });
    io.run();
    return out;
}

TEST(ReceiverLease, CaptureTakesThePermitOnlyWhileNoPairingWantsIt) {
    ReceiverLease lease;
    auto capture = lease.try_take_for_capture();
    ASSERT_TRUE(capture);
    EXPECT_FALSE(lease.try_take_for_capture());  // one permit
    // The optional still holds an object after this, but the permit itself is free again.
    capture->release();
    auto pairing = take_for_pairing(lease, 50ms);
    ASSERT_TRUE(pairing);
    EXPECT_TRUE(lease.in_use());
    EXPECT_FALSE(lease.try_take_for_capture());
    pairing.reset();
    EXPECT_FALSE(lease.in_use());
    EXPECT_TRUE(lease.try_take_for_capture());
}

TEST(ReceiverLease, PairingTimesOutWhileCaptureHoldsOnAndClearsTheFlag) {
    ReceiverLease lease;
    auto capture = lease.try_take_for_capture();
    ASSERT_TRUE(capture);
    EXPECT_FALSE(take_for_pairing(lease, 30ms));
    EXPECT_FALSE(lease.in_use());
}

TEST(ReceiverLease, PairingGetsThePermitWhenCaptureLetsGo) {
    ReceiverLease lease;
    auto capture = lease.try_take_for_capture();
    ASSERT_TRUE(capture);
    std::thread watcher([&] {
        // The capture watcher sees the flag on its tick and ends its session.
        while (!lease.in_use()) std::this_thread::yield();
        capture.reset();
    });
    // Five seconds is just an upper limit; the wait ends when the watcher thread gives up the
    // permit.
    auto pairing = take_for_pairing(lease, 5s);
    watcher.join();
    ASSERT_TRUE(pairing);
    // While pairing holds the receiver, a capture attempt gives the permit straight back.
    EXPECT_FALSE(lease.try_take_for_capture());
}

}  // namespace
}  // namespace velmora::agent_core
