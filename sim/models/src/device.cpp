/*
 * Turns incoming HID++ reports into the reports a modelled device sends back, and builds that
 * device from JSON. A request goes through handle(), which answers Root itself or passes the call
 * to the feature at that index, then wraps the result with reply() or error_reply(). User actions
 * and 64-byte reports take separate paths to the features. The paths share two parallel vectors:
 * rows_ holds what the table announces and features_ the models behind it, and entry i in both is
 * feature index i + 1.
 */
#include "device.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace velmora::sim::detail {

namespace {

// Both numbers must fill their side of the first dot, so "4.5" gives 4 and 5, while "4.", "4.5.1"
// and "256.0" fail. The outputs are written only after all checks pass.
void parse_protocol(const std::string& text, const std::string& path, std::uint8_t& major,
                    std::uint8_t& minor) {
    auto dot = text.find('.');
    unsigned a = 0, b = 0;
    bool ok = dot != std::string::npos;
    if (ok) {
        auto r1 = std::from_chars(text.data(), text.data() + dot, a);
        auto r2 = std::from_chars(text.data() + dot + 1, text.data() + text.size(), b);
        ok = r1.ec == std::errc() && r1.ptr == text.data() + dot && r2.ec == std::errc() &&
             r2.ptr == text.data() + text.size() && a <= 255 && b <= 255 && dot > 0 &&
             dot + 1 < text.size();
    }
    if (!ok) fail(path, "expected a version such as \"4.5\"");
    major = static_cast<std::uint8_t>(a);
    minor = static_cast<std::uint8_t>(b);
}

}  // namespace

std::unique_ptr<DeviceModel> DeviceModel::from_json(const json& value, const std::string& path) {
    Obj obj(value, path);
    auto device = std::make_unique<DeviceModel>();
    if (auto protocol = obj.opt_str("protocol"))
        parse_protocol(*protocol, obj.path("protocol"), device->major_, device->minor_);
    // Decided even when no protocol is given; the member defaults of 4 and 5 then make a HID++ 2.0
    // device.
    device->hidpp20_ = device->major_ >= 2;
    if (auto reply = obj.opt_str("reply")) {
        if (*reply == "long")
            device->long_replies_ = true;
        else if (*reply == "request")
            device->long_replies_ = false;
        else
            fail(obj.path("reply"), "expected \"long\" or \"request\"");
    }
    if (const json* features = obj.get("features")) {
        if (!features->is_array()) fail(obj.path("features"), "expected an array");
        // Rows take indices 1 to 254: the index fits one byte, and 0xFF stays free as the marker
        // error_reply() puts in the same byte.
        if (features->size() > 254) fail(obj.path("features"), "at most 254 features");
        for (std::size_t i = 0; i < features->size(); ++i) {
            std::string fpath = obj.path("features") + "[" + std::to_string(i) + "]";
            Obj fobj((*features)[i], fpath);
            TableRow row;
            row.id = static_cast<std::uint16_t>(fobj.uint("id", 0xFFFF));
            if (row.id == 0x0000)
                fail(fobj.path("id"), "Root is always at index 0; do not list it");
            // Lookups by id elsewhere rely on an id having one row at most.
            if (std::ranges::any_of(device->rows_,
                                    [&](const TableRow& r) { return r.id == row.id; }))
                fail(fobj.path("id"), "listed twice");
            row.version = static_cast<std::uint8_t>(fobj.opt_uint("version", 255).value_or(0));
            row.flags = static_cast<std::uint8_t>(fobj.opt_uint("flags", 255).value_or(0));
            auto feature = make_feature(row.id);
            if (feature) feature->configure(fobj);
            fobj.done();
            device->rows_.push_back(row);
            // A null feature is stored too, or the two vectors would fall out of step and later
            // indices would reach the wrong model.
            device->features_.push_back(std::move(feature));
        }
    }
    obj.done();
    return device;
}

std::optional<std::uint16_t> DeviceModel::feature_id_at(std::uint8_t index) const {
    if (!hidpp20_) return std::nullopt;
    if (index == 0) return 0x0000;
    if (index > rows_.size()) return std::nullopt;
    return rows_[index - 1].id;
}

// Needs at least four request bytes. A long request is answered long whatever the setting; a
// 7-byte reply carries just the first three parameters and drops the rest.
Bytes DeviceModel::reply(std::span<const std::uint8_t> request, const Params& params) const {
    bool long_reply = long_replies_ || request[0] == 0x11;
    Bytes out(long_reply ? 20 : 7, 0);
    out[0] = long_reply ? 0x11 : 0x10;
    out[1] = request[1];
    out[2] = request[2];
    out[3] = request[3];
    std::copy_n(params.begin(), out.size() - 4, out.begin() + 4);
    return out;
}

Bytes DeviceModel::error_reply(std::span<const std::uint8_t> request, std::uint8_t code) const {
    if (!hidpp20_) {
        return Bytes{0x10, request[1], 0x8F, request[2], request[3], code, 0x00};
    }
    // The reply's header is rewritten to make room for the marker: request 11 01 05 1A with code 7
    // becomes 11 01 FF 05 1A 07, then zeros.
    Params p{};
    p[0] = request[3];
    p[1] = code;
    Bytes out = reply(request, p);
    out[2] = 0xFF;
    out[3] = request[2];
    return out;
}

void DeviceModel::handle(std::span<const std::uint8_t> report, std::vector<Bytes>& out) {
    if (!hidpp20_) {
        // A HID++ 1.0 device does not know the sub-ids HID++ 2.0 calls put in byte 2.
        out.push_back(error_reply(report, 0x01));
        return;
    }
    std::uint8_t index = report[2];
    std::uint8_t function = report[3] >> 4;
    Params params{};
    // The report must hold 4 to 20 bytes, as params has room for 16. A 7-byte request leaves the
    // parameters after the third at zero.
    std::copy(report.begin() + 4, report.end(), params.begin());

    // This error stands unless a branch below replaces it, which covers an index past the end of
    // the table.
    CallResult result = std::unexpected(err20::InvalidFeatureIndex);
    if (index == 0) {
        switch (function) {
            case 0: {  // getFeature
                std::uint16_t id = static_cast<std::uint16_t>(params[0] << 8 | params[1]);
                Params p{};
                // An id that is not in the table leaves p all zero. Index 0 then means absent,
                // since listed features start at 1.
                for (std::size_t i = 0; i < rows_.size(); ++i) {
                    if (rows_[i].id == id) {
                        p[0] = static_cast<std::uint8_t>(i + 1);
                        p[1] = rows_[i].flags;
                        p[2] = rows_[i].version;
                    }
                }
                result = p;
                break;
            }
            case 1: {  // ping: the protocol version, and the ping data echoed
                Params p{};
                p[0] = major_;
                p[1] = minor_;
                p[2] = params[2];
                result = p;
                break;
            }
            default:
                result = std::unexpected(err20::InvalidFunctionId);
        }
    } else if (index <= rows_.size()) {
        auto& feature = features_[index - 1];
        result = feature ? feature->call(function, params, rows_)
                         : CallResult(std::unexpected(err20::InvalidFunctionId));
    }
    out.push_back(result ? reply(report, *result) : error_reply(report, result.error()));
}

json DeviceModel::state() const {
    json features = json::array();
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        json f = features_[i] ? features_[i]->state() : json::object();
        f["id"] = rows_[i].id;
        f["index"] = i + 1;
        features.push_back(std::move(f));
    }
    char version[16];
    std::snprintf(version, sizeof version, "%u.%u", major_, minor_);
    return json{{"protocol", version}, {"features", std::move(features)}};
}

void DeviceModel::act(const DeviceAction& action, std::uint8_t index, std::vector<Bytes>& out) {
    if (!hidpp20_) fail("device_index", "a HID++ 1.0 device has no such control");
    for (std::size_t i = 0; i < features_.size(); ++i) {
        if (!features_[i]) continue;
        // The first feature that returns a list takes the action, and later ones are not asked. An
        // empty list counts as taken: nothing is sent and nothing fails.
        auto sent = features_[i]->act(action);
        if (!sent) continue;
        for (const auto& n : *sent) {
            Bytes report(20, 0);
            report[0] = 0x11;
            report[1] = index;
            report[2] = static_cast<std::uint8_t>(i + 1);
            report[3] = static_cast<std::uint8_t>(n.function << 4);
            std::copy_n(n.params.begin(), 16, report.begin() + 4);
            out.push_back(std::move(report));
        }
        return;
    }
    const char* what = std::holds_alternative<ControlPress>(action)  ? "no reprogrammable controls"
                       : std::holds_alternative<PointerMove>(action) ? "no reprogrammable controls"
                                                                     : "no thumb wheel";
    fail("device_index", std::string("the device has ") + what);
}

Bytes DeviceModel::notification(std::uint16_t feature_id, std::uint8_t function,
                                std::span<const std::uint8_t> params, std::uint8_t index) const {
    if (function > 15) fail("function", "must be at most 15");
    if (params.size() > 16) fail("params", "at most 16 bytes");
    // The device kind is part of the loop condition, so a HID++ 1.0 device ends at the failure
    // below. A row without a model can still send a notification.
    for (std::size_t i = 0; hidpp20_ && i < rows_.size(); ++i) {
        if (rows_[i].id != feature_id) continue;
        Bytes report(20, 0);
        report[0] = 0x11;
        report[1] = index;
        report[2] = static_cast<std::uint8_t>(i + 1);
        report[3] = static_cast<std::uint8_t>(function << 4);
        std::copy(params.begin(), params.end(), report.begin() + 4);
        return report;
    }
    fail("feature", "the device has no feature " + hex_id(feature_id));
}

void DeviceModel::raw_report(std::span<const std::uint8_t> report) {
    std::uint8_t index = report[2];
    if (!hidpp20_ || index == 0 || index > rows_.size() || !features_[index - 1]) return;
    features_[index - 1]->raw_report(report);
}

void DeviceModel::configure(std::uint16_t feature_id, const json& values, const std::string& path) {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].id != feature_id) continue;
        Obj obj(values, path);
        if (!features_[i]) {
            obj.done();
            return;
        }
        // The copy replaces the stored feature only after configure() and done() have returned, so
        // an exception from either leaves the old settings in force.
        auto copy = features_[i]->clone();
        copy->configure(obj);
        obj.done();
        features_[i] = std::move(copy);
        return;
    }
    fail(path, "the device has no feature " + hex_id(feature_id));
}

}  // namespace velmora::sim::detail
