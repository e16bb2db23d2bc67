#include "hidpp/software_id.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <set>
#include <vector>

#include "fake_devices.hpp"
#include "hidpp/feature_request.hpp"

namespace hidpp {
namespace {

using testing::FakeHidpp20Device;
using testing::FakeLink;
using testing::run_sync;

std::uint8_t following(std::uint8_t id) {
    return id == kLastRequestSoftwareId ? kFirstRequestSoftwareId : id + 1;
}

TEST(SoftwareIdRotation, CyclesOverTwoToFifteenFromAnyStart) {
    for (const std::uint64_t seed :
         {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{13}, std::uint64_t{14},
          std::uint64_t{4242}, std::numeric_limits<std::uint64_t>::max()}) {
        SCOPED_TRACE(seed);
        SoftwareIdRotation rotation(seed);
        std::vector<std::uint8_t> ids;
        for (int i = 0; i < 2 * 14; ++i) ids.push_back(rotation.next());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            EXPECT_TRUE(ids[i] >= 2 && ids[i] <= 15) << "draw " << i << ": " << +ids[i];
            if (i > 0) {
                EXPECT_EQ(ids[i], following(ids[i - 1])) << "draw " << i;
            }
        }
        EXPECT_EQ(std::set<std::uint8_t>(ids.begin(), ids.begin() + 14).size(), 14u);
    }
}

TEST(SoftwareIdRotation, StartFollowsTheProcessId) {
    // Programs started one after another get neighbouring pids: each starts elsewhere, and
    // pids one or two apart start at least four ids apart, so that the same requests sent in
    // step, one or two behind, still differ.
    std::set<std::uint8_t> starts;
    auto start = [](std::uint64_t pid) { return SoftwareIdRotation(pid).next(); };
    auto apart = [](int a, int b) { return std::min((a - b + 14) % 14, (b - a + 14) % 14); };
    for (std::uint64_t pid = 31000; pid < 31014; ++pid) {
        starts.insert(start(pid));
        EXPECT_GE(apart(start(pid), start(pid + 1)), 4) << pid;
        EXPECT_GE(apart(start(pid), start(pid + 2)), 4) << pid;
    }
    EXPECT_EQ(starts.size(), 14u);

    // The process's own rotation, in a fresh process: its first id is where its pid puts it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const SoftwareId first = next_software_id();
            std::_Exit(
                first == SoftwareIdRotation(static_cast<std::uint64_t>(::getpid())).next() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The rotation is the process's, not a channel's: requests on two channels (to one interface
// or two) take consecutive ids, so two concurrent requests of this process never share one.
TEST(SoftwareIdRotation, ChannelsDrawFromOneRotation) {
    FakeLink first{0xC548, std::chrono::milliseconds(200)};
    FakeLink second{0xC548, std::chrono::milliseconds(200)};
    for (FakeLink* link : {&first, &second}) {
        link->bus.edit([](testing::FakeBus& bus) {
            bus.add(FakeHidpp20Device::with_features(0x01, {{0x2201, 0, 0, {}}}));
        });
    }
    std::vector<std::uint8_t> ids;
    for (int i = 0; i < 16; ++i) {
        FakeLink& link = i % 2 == 0 ? first : second;
        const FeatureHandle handle{link.channel, 0x01, 0x02};
        ASSERT_TRUE(run_sync(call_feature(handle, 2, {0, 0, 0}))) << "call " << i;
        ids.push_back(*testing::software_id_of(link.transport->written().back()));
    }
    for (std::size_t i = 1; i < ids.size(); ++i) {
        EXPECT_EQ(ids[i], following(ids[i - 1])) << "call " << i;
    }
}

}  // namespace
}  // namespace hidpp
