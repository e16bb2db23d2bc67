// Arbitrary bytes as input reports into a channel that has a request pending and a listener:
// nothing may crash or hang, whatever the reports look like.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "../libs/hidpp/tests/fake_transport.hpp"
#include "hidpp/channel.hpp"
#include "hidpp/feature_request.hpp"
#include "hidpp/registers.hpp"

namespace {

using hidpp::testing::Bytes;
using hidpp::testing::FakeTransport;

struct Rig {
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::shared_ptr<hidpp::HidppChannel> channel;
    std::shared_ptr<hidpp::ListenerGuard> guard;
    std::shared_ptr<std::size_t> seen = std::make_shared<std::size_t>(0);

    Rig() {
        // The deadline only matters if the final reply were lost.
        channel = hidpp::testing::open_fake_channel(
            transport,
            hidpp::ChannelOptions{std::chrono::seconds(5), std::chrono::milliseconds(1)});
        guard = channel->add_listener([seen = seen](const hidpp::HidppMessage& m, bool consumed) {
            *seen += m.parameters().size() + (consumed ? 1 : 0);
        });
    }
};

// Input: chunks of [length byte, then up to 24 bytes]; each chunk is one input report.
std::vector<Bytes> split_reports(std::span<const std::uint8_t> data) {
    std::vector<Bytes> reports;
    while (!data.empty()) {
        const std::size_t n = std::min<std::size_t>(data[0] % 25, data.size() - 1);
        reports.emplace_back(data.begin() + 1, data.begin() + 1 + static_cast<std::ptrdiff_t>(n));
        data = data.subspan(1 + n);
    }
    return reports;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Rig rig;
    if (size == 0) return 0;
    const bool register_request = (data[0] & 1) != 0;
    auto reports = split_reports(std::span(data + 1, size - 1));
    // A final answer so that the request always ends without waiting for its deadline; a
    // feature call's carries the call's own software id.
    rig.transport->set_responder([reports = std::move(reports), register_request](
                                     std::span<const std::uint8_t> request, FakeTransport& t) {
        for (const auto& r : reports) t.push_input(r);
        t.push_input(register_request ? hidpp::testing::hex("10 FF 8F 81 02 0D 00")
                                      : hidpp::testing::answer_to(request, "10 01 FF 05 2x 0A 00"));
    });
    if (register_request) {
        (void)hidpp::testing::run_sync(hidpp::get_register(*rig.channel, 0xFF, 0x02, {0, 0, 0}));
    } else {
        (void)hidpp::testing::run_sync(
            hidpp::call_feature(hidpp::FeatureHandle{rig.channel, 0x01, 0x05}, 2, {0, 0, 0}));
    }
    return 0;
}
