#pragma once
// Scripted device responders for the fake transport: a HID++ 2.0 device (a feature table
// and per-function handlers) and a receiver (registers and 0x41 arrival notifications).
// A FakeBus routes every written report to the device or receiver it addresses.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "fake_transport.hpp"

namespace hidpp::testing {

// A feature function's answer: reply parameters (3 bytes give a short reply, anything else
// a long one padded to 16), a HID++ 2.0 error code, or silence.
struct Silence {};
struct ErrorCode {
    std::uint8_t code;
};
using FeatureReply = std::variant<Bytes, ErrorCode, Silence>;
using FunctionHandler =
    std::function<FeatureReply(std::uint8_t function, std::span<const std::uint8_t> params)>;

struct FakeFeature {
    std::uint16_t id = 0;
    std::uint8_t flags = 0;
    std::uint8_t version = 0;
    FunctionHandler handler;  // empty: every function answers three zero bytes
};

inline Bytes short_report(std::uint8_t device, std::uint8_t b2, std::uint8_t b3,
                          std::array<std::uint8_t, 3> params) {
    return {0x10, device, b2, b3, params[0], params[1], params[2]};
}

inline Bytes long_report(std::uint8_t device, std::uint8_t b2, std::uint8_t b3,
                         std::span<const std::uint8_t> params) {
    Bytes out{0x11, device, b2, b3};
    out.resize(20, 0);
    for (std::size_t i = 0; i < params.size() && i < 16; ++i) out[4 + i] = params[i];
    return out;
}

// One HID++ 2.0 device. Feature index 0 is Root; `features[k]` sits at index k + 1. Root
// functions 0 (getFeature) and 1 (ping) and FeatureSet functions 0 and 1 are answered from
// the table; every other call goes to the feature's handler.
class FakeHidpp20Device {
  public:
    std::uint8_t index = 0xFF;
    std::uint8_t major = 4;
    std::uint8_t minor = 5;
    std::vector<FakeFeature> features;
    // getFeatureID answered with short replies (no version byte).
    bool short_feature_ids = false;
    // Overrides the feature count FeatureSet function 0 reports.
    std::optional<std::uint8_t> reported_count;
    // A ping answered with a HID++ 1.0 error report carrying this code.
    std::optional<std::uint8_t> ping_error;
    // Answers nothing at all.
    bool silent = false;

    // With FeatureSet at index 1 and then the given features.
    static FakeHidpp20Device with_features(std::uint8_t index, std::vector<FakeFeature> rest) {
        FakeHidpp20Device d;
        d.index = index;
        d.features.push_back({0x0001, 0, 0, {}});
        for (auto& f : rest) d.features.push_back(std::move(f));
        return d;
    }

    std::optional<std::uint8_t> index_of(std::uint16_t id) const {
        for (std::size_t k = 0; k < features.size(); ++k) {
            if (features[k].id == id) return static_cast<std::uint8_t>(k + 1);
        }
        return std::nullopt;
    }

    // The reports answering one written report addressed to this device.
    std::vector<Bytes> answer(std::span<const std::uint8_t> report) const {
        if (report.size() < 7 || silent) return {};
        const std::uint8_t feat = report[2];
        const std::uint8_t fn = report[3] >> 4;
        const std::uint8_t b3 = report[3];
        const auto params = report.subspan(4);
        if (feat == 0x00 && fn == 1) {
            if (ping_error) return {short_report(index, 0x8F, 0x00, {b3, *ping_error, 0})};
            return {short_report(index, 0x00, b3, {major, minor, params[2]})};
        }
        if (feat == 0x00 && fn == 0) {
            const std::uint16_t id = static_cast<std::uint16_t>(params[0] << 8 | params[1]);
            const auto at = index_of(id);
            if (!at) return {short_report(index, 0x00, b3, {0, 0, 0})};
            const FakeFeature& f = features[*at - 1];
            return {short_report(index, 0x00, b3, {*at, f.flags, f.version})};
        }
        if (feat == 0 || feat > features.size()) {
            return {short_report(index, 0xFF, feat, {b3, 0x06, 0})};  // InvalidFeatureIndex
        }
        const FakeFeature& f = features[feat - 1];
        if (f.id == 0x0001 && fn == 0) {
            const auto count = reported_count.value_or(static_cast<std::uint8_t>(features.size()));
            return {short_report(index, feat, b3, {count, 0, 0})};
        }
        if (f.id == 0x0001 && fn == 1) {
            const std::uint8_t slot = params[0];
            if (slot == 0 || slot > features.size()) {
                return {short_report(index, 0xFF, feat, {b3, 0x02, 0})};  // InvalidArgument
            }
            const FakeFeature& g = features[slot - 1];
            const std::array<std::uint8_t, 4> p{static_cast<std::uint8_t>(g.id >> 8),
                                                static_cast<std::uint8_t>(g.id), g.flags,
                                                g.version};
            if (short_feature_ids) return {short_report(index, feat, b3, {p[0], p[1], p[2]})};
            return {long_report(index, feat, b3, p)};
        }
        const FeatureReply reply = f.handler ? f.handler(fn, params) : FeatureReply{Bytes{0, 0, 0}};
        if (std::holds_alternative<Silence>(reply)) return {};
        if (const auto* e = std::get_if<ErrorCode>(&reply)) {
            return {short_report(index, 0xFF, feat, {b3, e->code, 0})};
        }
        const Bytes& p = std::get<Bytes>(reply);
        if (p.size() == 3) return {short_report(index, feat, b3, {p[0], p[1], p[2]})};
        return {long_report(index, feat, b3, p)};
    }
};

// A receiver at index 0xFF: short registers (0x81 / 0x80) and long registers (0x83 / 0x82)
// keyed by (address, first parameter byte) for reads. Writing register 0x02 with 0x02 makes
// it announce `arrivals` as 0x41 reports.
class FakeReceiver {
  public:
    struct Arrival {
        std::uint8_t slot;
        std::uint8_t byte4;  // kind nibble and flags
        std::uint16_t wpid;
    };

    std::map<std::uint8_t, std::array<std::uint8_t, 3>> short_registers;
    std::map<std::pair<std::uint8_t, std::uint8_t>, std::array<std::uint8_t, 16>> long_registers;
    // Registers answered with a HID++ 1.0 error code.
    std::map<std::uint8_t, std::uint8_t> register_errors;
    std::vector<Arrival> arrivals;
    // Every register write, in order: (sub-id, address, value bytes).
    mutable std::vector<std::tuple<std::uint8_t, std::uint8_t, Bytes>> writes;

    static Bytes arrival_report(const Arrival& a) {
        return short_report(a.slot, 0x41, 0x04,
                            {a.byte4, static_cast<std::uint8_t>(a.wpid & 0xFF),
                             static_cast<std::uint8_t>(a.wpid >> 8)});
    }

    std::vector<Bytes> answer(std::span<const std::uint8_t> report) const {
        if (report.size() < 7) return {};
        const std::uint8_t sub = report[2];
        const std::uint8_t addr = report[3];
        const auto params = report.subspan(4);
        if (const auto e = register_errors.find(addr); e != register_errors.end()) {
            return {short_report(0xFF, 0x8F, sub, {addr, e->second, 0})};
        }
        switch (sub) {
            case 0x81: {
                const auto it = short_registers.find(addr);
                if (it == short_registers.end()) {
                    return {short_report(0xFF, 0x8F, sub, {addr, 0x02, 0})};  // InvalidAddress
                }
                return {short_report(0xFF, sub, addr, it->second)};
            }
            case 0x83: {
                const auto it = long_registers.find({addr, params[0]});
                if (it == long_registers.end()) {
                    return {short_report(0xFF, 0x8F, sub, {addr, 0x02, 0})};
                }
                return {long_report(0xFF, sub, addr, it->second)};
            }
            case 0x80:
            case 0x82: {
                writes.emplace_back(sub, addr, Bytes(params.begin(), params.end()));
                std::vector<Bytes> out{short_report(0xFF, sub, addr, {0, 0, 0})};
                if (sub == 0x80 && addr == 0x02 && params[0] == 0x02) {
                    for (const Arrival& a : arrivals) out.push_back(arrival_report(a));
                }
                return out;
            }
            default:
                return {short_report(0xFF, 0x8F, sub, {addr, 0x01, 0})};  // InvalidSubId
        }
    }
};

// Routes written reports: index 0xFF to the receiver when there is one (else to a device at
// 0xFF), other indices to the device at that slot. Reports for nobody get the receiver's
// "unknown device" error, as a receiver answers for an empty slot.
class FakeBus {
  public:
    std::optional<FakeReceiver> receiver;
    std::map<std::uint8_t, FakeHidpp20Device> devices;

    void add(FakeHidpp20Device device) {
        const std::uint8_t index = device.index;
        devices.insert_or_assign(index, std::move(device));
    }

    // Installs this bus as the transport's responder. The bus must outlive the transport's
    // use; the responder reads it under its own lock.
    void attach(FakeTransport& transport) {
        transport.set_responder([this](std::span<const std::uint8_t> report, FakeTransport& t) {
            std::vector<Bytes> out;
            {
                std::lock_guard lock(mutex_);
                out = answer(report);
            }
            for (auto& r : out) t.push_input(std::move(r));
        });
    }

    std::vector<Bytes> answer(std::span<const std::uint8_t> report) const {
        if (report.size() < 3) return {};
        const std::uint8_t index = report[1];
        if (index == 0xFF && receiver && report[2] >= 0x80) return receiver->answer(report);
        if (const auto it = devices.find(index); it != devices.end())
            return it->second.answer(report);
        // An empty slot: the receiver rejects the request with ResourceError-like code 0x09.
        return {short_report(index, 0x8F, report[2], {report[3], 0x09, 0})};
    }

    // Holds the bus lock while a test edits the scripted state.
    template <class F>
    void edit(F f) {
        std::lock_guard lock(mutex_);
        f(*this);
    }

  private:
    mutable std::mutex mutex_;
};

// A fake transport with a bus attached and a channel over it. Members are destroyed in
// reverse order: the channel (joining its reader) before the transport and the bus.
class FakeLink {
  public:
    explicit FakeLink(std::uint16_t product_id = 0xC548,
                      std::chrono::milliseconds request_timeout = std::chrono::milliseconds(300))
        : transport(std::make_shared<FakeTransport>(ReportKinds{true, true}, 0x046D, product_id)) {
        bus.attach(*transport);
        ChannelOptions options;
        options.request_timeout = request_timeout;
        channel = open_fake_channel(transport, options);
    }
    FakeLink(const FakeLink&) = delete;
    FakeLink& operator=(const FakeLink&) = delete;

    FakeBus bus;
    std::shared_ptr<FakeTransport> transport;
    std::shared_ptr<HidppChannel> channel;
};

}  // namespace hidpp::testing
