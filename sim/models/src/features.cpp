// The modelled HID++ 2.0 features. Each reads its fixture fields, answers its functions and
// reports its state with the same fields, so that a state can be fed back as configuration.

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include "device.hpp"

namespace velmora::sim::detail {

std::string hex_id(std::uint16_t id) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", id);
    return text;
}

namespace {

template <class T>
T name_or_code(Obj& obj, std::string_view key, const std::vector<std::pair<std::string, T>>& names,
               std::uint64_t max_code, T current) {
    const json* v = obj.get(key);
    if (!v) return current;
    if (v->is_string()) {
        for (const auto& [name, value] : names)
            if (name == v->get_ref<const std::string&>()) return value;
        if (!v->get_ref<const std::string&>().starts_with("0x")) {
            std::string known;
            for (const auto& [name, value] : names) known += (known.empty() ? "" : ", ") + name;
            fail(obj.path(key), "expected one of " + known + " or a code");
        }
    }
    return static_cast<T>(read_uint(*v, obj.path(key), max_code));
}

template <class T>
json name_of(T value, const std::vector<std::pair<std::string, T>>& names) {
    for (const auto& [name, v] : names)
        if (v == value) return name;
    return value;
}

// --- FeatureSet 0x0001 -------------------------------------------------------------------

class FeatureSet final : public FeatureBase<FeatureSet> {
  public:
    CallResult call(std::uint8_t function, const Params& p,
                    std::span<const TableRow> table) override {
        Params r{};
        switch (function) {
            case 0:
                r[0] = count_.value_or(static_cast<std::uint8_t>(table.size()));
                return r;
            case 1: {
                std::uint8_t index = p[0];
                if (index > table.size()) return std::unexpected(err20::InvalidArgument);
                if (index == 0) return r;  // Root
                const TableRow& row = table[index - 1];
                r[0] = static_cast<std::uint8_t>(row.id >> 8);
                r[1] = static_cast<std::uint8_t>(row.id);
                r[2] = row.flags;
                r[3] = row.version;
                return r;
            }
            default:
                return std::unexpected(err20::InvalidFunctionId);
        }
    }
    void configure(Obj& f) override {
        if (auto v = f.opt_uint("count", 255)) count_ = static_cast<std::uint8_t>(*v);
    }
    json state() const override {
        json s = json::object();
        if (count_) s["count"] = *count_;
        return s;
    }

  private:
    std::optional<std::uint8_t> count_;  // a count that disagrees with the table, for tests
};

// --- DeviceInformation 0x0003 ------------------------------------------------------------

const std::vector<std::pair<std::string, std::uint8_t>> kTransportBits = {
    {"bluetooth", 0x01}, {"btle", 0x02}, {"equad", 0x04}, {"usb", 0x08}};

class DeviceInformation final : public FeatureBase<DeviceInformation> {
  public:
    CallResult call(std::uint8_t function, const Params&, std::span<const TableRow>) override {
        Params r{};
        switch (function) {
            case 0:
                r[0] = entity_count_;
                std::copy(unit_id_.begin(), unit_id_.end(), r.begin() + 1);
                r[6] = transports_;
                for (int i = 0; i < 3; ++i) {
                    r[7 + 2 * i] = static_cast<std::uint8_t>(model_ids_[i] >> 8);
                    r[8 + 2 * i] = static_cast<std::uint8_t>(model_ids_[i]);
                }
                r[13] = extended_model_id_;
                r[14] = serial_supported() ? 0x01 : 0x00;
                return r;
            case 2:
                if (!serial_supported()) return std::unexpected(err20::InvalidFunctionId);
                std::copy(serial_.begin(), serial_.end(), r.begin());
                return r;
            default:
                return std::unexpected(err20::InvalidFunctionId);
        }
    }
    void configure(Obj& f) override {
        if (auto v = f.opt_uint("entity_count", 255)) entity_count_ = static_cast<std::uint8_t>(*v);
        if (auto v = f.opt_hex("unit_id")) {
            if (v->size() != 4) fail(f.path("unit_id"), "expected 4 bytes (8 hex digits)");
            std::copy(v->begin(), v->end(), unit_id_.begin());
        }
        if (const json* v = f.get("transports")) {
            if (!v->is_array()) fail(f.path("transports"), "expected an array");
            std::uint8_t bits = 0;
            for (const auto& t : *v) {
                auto name = read_string(t, f.path("transports"));
                auto it =
                    std::ranges::find_if(kTransportBits, [&](auto& e) { return e.first == name; });
                if (it == kTransportBits.end())
                    fail(f.path("transports"), "expected usb, equad, btle or bluetooth");
                bits |= it->second;
            }
            transports_ = bits;
        }
        if (const json* v = f.get("model_ids")) {
            if (!v->is_array() || v->size() > 3)
                fail(f.path("model_ids"), "expected up to 3 numbers");
            std::array<std::uint16_t, 3> ids{};
            for (std::size_t i = 0; i < v->size(); ++i)
                ids[i] =
                    static_cast<std::uint16_t>(read_uint((*v)[i], f.path("model_ids"), 0xFFFF));
            model_ids_ = ids;
        }
        if (auto v = f.opt_uint("extended_model_id", 255))
            extended_model_id_ = static_cast<std::uint8_t>(*v);
        if (auto text = f.opt_str("serial")) {
            if (text->size() > 12) fail(f.path("serial"), "at most 12 bytes");
            serial_.fill(0);
            std::copy(text->begin(), text->end(), serial_.begin());
            has_serial_ = true;
        }
        if (auto v = f.opt_hex("serial_raw")) {
            if (v->size() != 12) fail(f.path("serial_raw"), "expected 12 bytes");
            std::copy(v->begin(), v->end(), serial_.begin());
            has_serial_ = true;
        }
        if (auto v = f.opt_bool("serial_supported")) serial_flag_ = *v;
    }
    json state() const override {
        json transports = json::array();
        for (const auto& [name, bit] : kTransportBits)
            if (transports_ & bit) transports.push_back(name);
        json s{{"entity_count", entity_count_},
               {"unit_id", to_hex(unit_id_)},
               {"transports", transports},
               {"model_ids", model_ids_},
               {"extended_model_id", extended_model_id_}};
        if (has_serial_) s["serial_raw"] = to_hex(serial_);
        if (serial_flag_) s["serial_supported"] = *serial_flag_;
        return s;
    }

  private:
    bool serial_supported() const { return serial_flag_.value_or(has_serial_); }
    std::uint8_t entity_count_ = 1;
    std::array<std::uint8_t, 4> unit_id_{};
    std::uint8_t transports_ = 0;
    std::array<std::uint16_t, 3> model_ids_{};
    std::uint8_t extended_model_id_ = 0;
    std::array<std::uint8_t, 12> serial_{};
    bool has_serial_ = false;
    std::optional<bool> serial_flag_;
};

// --- DeviceTypeAndName 0x0005 ------------------------------------------------------------

const std::vector<std::pair<std::string, std::uint8_t>> kDeviceTypes = {
    {"keyboard", 0}, {"remote", 1},    {"numpad", 2},    {"mouse", 3},
    {"touchpad", 4}, {"trackball", 5}, {"presenter", 6}, {"unknown", 7},
    {"headset", 8},  {"joystick", 11}, {"gamepad", 12}};

class DeviceTypeAndName final : public FeatureBase<DeviceTypeAndName> {
  public:
    CallResult call(std::uint8_t function, const Params&, std::span<const TableRow>) override {
        if (function != 2) return std::unexpected(err20::InvalidFunctionId);
        Params r{};
        r[0] = type_;
        return r;
    }
    void configure(Obj& f) override { type_ = name_or_code(f, "type", kDeviceTypes, 255, type_); }
    json state() const override { return {{"type", name_of(type_, kDeviceTypes)}}; }

  private:
    std::uint8_t type_ = 7;
};

// --- UnifiedBattery 0x1004 ---------------------------------------------------------------

const std::vector<std::pair<std::string, std::uint8_t>> kBatteryLevels = {
    {"critical", 0x01}, {"low", 0x02}, {"good", 0x04}, {"full", 0x08}};
const std::vector<std::pair<std::string, std::uint8_t>> kCharging = {
    {"discharging", 0}, {"charging", 1}, {"full", 3}, {"charging_slow", 4}, {"error", 5}};

class UnifiedBattery final : public FeatureBase<UnifiedBattery> {
  public:
    CallResult call(std::uint8_t function, const Params&, std::span<const TableRow>) override {
        if (function != 1) return std::unexpected(err20::InvalidFunctionId);
        Params r{};
        r[0] = percent_;
        r[1] = level_;
        r[2] = charging_;
        return r;
    }
    void configure(Obj& f) override {
        if (auto v = f.opt_uint("percent", 100)) percent_ = static_cast<std::uint8_t>(*v);
        level_ = name_or_code(f, "level", kBatteryLevels, 255, level_);
        charging_ = name_or_code(f, "charging", kCharging, 255, charging_);
    }
    json state() const override {
        return {{"percent", percent_},
                {"level", name_of(level_, kBatteryLevels)},
                {"charging", name_of(charging_, kCharging)}};
    }

  private:
    std::uint8_t percent_ = 80;
    std::uint8_t level_ = 0x04;
    std::uint8_t charging_ = 0;
};

// --- HiResWheel 0x2121 -------------------------------------------------------------------

class HiResWheel final : public FeatureBase<HiResWheel> {
  public:
    CallResult call(std::uint8_t function, const Params& p, std::span<const TableRow>) override {
        Params r{};
        switch (function) {
            case 0:
                r[0] = multiplier_;
                r[1] =
                    static_cast<std::uint8_t>((has_invert_ ? 0x08 : 0) | (has_switch_ ? 0x04 : 0));
                r[2] = raw_p2_;
                r[3] = raw_p3_;
                return r;
            case 1:
                r[0] = mode_;
                return r;
            case 2:
                mode_ = p[0] & 0x07;
                r[0] = mode_;
                return r;
            default:
                return std::unexpected(err20::InvalidFunctionId);
        }
    }
    void configure(Obj& f) override {
        if (auto v = f.opt_uint("multiplier", 255)) multiplier_ = static_cast<std::uint8_t>(*v);
        if (auto v = f.opt_bool("has_invert")) has_invert_ = *v;
        if (auto v = f.opt_bool("has_switch")) has_switch_ = *v;
        if (auto v = f.opt_uint("raw_p2", 255)) raw_p2_ = static_cast<std::uint8_t>(*v);
        if (auto v = f.opt_uint("raw_p3", 255)) raw_p3_ = static_cast<std::uint8_t>(*v);
        std::uint8_t mode = mode_;
        auto bit = [&](std::string_view key, std::uint8_t mask, std::string_view off,
                       std::string_view on) {
            if (auto v = f.opt_str(key)) {
                if (*v == on)
                    mode |= mask;
                else if (*v == off)
                    mode &= static_cast<std::uint8_t>(~mask);
                else
                    fail(f.path(key),
                         "expected \"" + std::string(off) + "\" or \"" + std::string(on) + "\"");
            }
        };
        bit("target", 0x01, "native", "diverted");
        bit("resolution", 0x02, "low", "high");
        if (auto v = f.opt_bool("inverted"))
            mode = static_cast<std::uint8_t>(*v ? mode | 0x04 : mode & ~0x04);
        mode_ = mode;
    }
    json state() const override {
        return {{"multiplier", multiplier_},
                {"has_invert", has_invert_},
                {"has_switch", has_switch_},
                {"raw_p2", raw_p2_},
                {"raw_p3", raw_p3_},
                {"target", (mode_ & 0x01) ? "diverted" : "native"},
                {"resolution", (mode_ & 0x02) ? "high" : "low"},
                {"inverted", (mode_ & 0x04) != 0}};
    }

  private:
    std::uint8_t multiplier_ = 8;
    bool has_invert_ = true;
    bool has_switch_ = true;
    std::uint8_t raw_p2_ = 0;
    std::uint8_t raw_p3_ = 0;
    std::uint8_t mode_ = 0;
};

// --- AdjustableDpi 0x2201 ----------------------------------------------------------------

class AdjustableDpi final : public FeatureBase<AdjustableDpi> {
  public:
    AdjustableDpi() { set_items({400, 800, 1000, 1600, 3200}); }

    CallResult call(std::uint8_t function, const Params& p, std::span<const TableRow>) override {
        Params r{};
        if (function > 3) return std::unexpected(err20::InvalidFunctionId);
        if (function == 0) {
            r[0] = sensors_;
            return r;
        }
        if (p[0] >= sensors_) return std::unexpected(err20::InvalidArgument);
        r[0] = p[0];
        switch (function) {
            case 1:
                std::copy(window_.begin(), window_.end(), r.begin() + 1);
                return r;
            case 2:
                r[1] = static_cast<std::uint8_t>(dpi_ >> 8);
                r[2] = static_cast<std::uint8_t>(dpi_);
                return r;
            default: {
                std::uint16_t want = static_cast<std::uint16_t>(p[1] << 8 | p[2]);
                auto applied = accept(want);
                if (!applied) return std::unexpected(err20::OutOfRange);
                dpi_ = *applied;
                r[1] = p[1];
                r[2] = p[2];
                return r;
            }
        }
    }

    void configure(Obj& f) override {
        if (auto v = f.opt_uint("sensors", 255)) sensors_ = static_cast<std::uint8_t>(*v);
        if (const json* v = f.get("dpi_list")) parse_items(*v, f.path("dpi_list"));
        if (auto raw = f.opt_hex("dpi_list_raw")) {
            if (raw->size() > 15) fail(f.path("dpi_list_raw"), "at most 15 bytes");
            window_.fill(0);
            std::copy(raw->begin(), raw->end(), window_.begin());
            values_ = decode(window_);
        }
        if (auto v = f.opt_uint("dpi", 0xFFFF))
            dpi_ = static_cast<std::uint16_t>(*v);
        else if (!values_.empty() && !std::ranges::binary_search(values_, dpi_))
            dpi_ = values_.front();
    }

    json state() const override {
        return {{"sensors", sensors_},
                {"dpi", dpi_},
                {"dpi_list_raw", to_hex(window_)},
                {"values", values_}};
    }

  private:
    struct Item {
        std::uint16_t from;
        std::uint16_t step = 0;  // 0: a single value
        std::uint16_t to = 0;
    };

    void set_items(const std::vector<std::uint16_t>& values) {
        std::vector<Item> items;
        for (auto v : values) items.push_back({v});
        encode(items, "dpi_list");
    }

    void parse_items(const json& v, const std::string& path) {
        if (!v.is_array() || v.empty()) fail(path, "expected a non-empty array");
        std::vector<Item> items;
        for (std::size_t i = 0; i < v.size(); ++i) {
            std::string ipath = path + "[" + std::to_string(i) + "]";
            if (v[i].is_object()) {
                Obj range(v[i], ipath);
                Item item{static_cast<std::uint16_t>(range.uint("from", 0xDFFF)),
                          static_cast<std::uint16_t>(range.uint("step", 0x1FFF)),
                          static_cast<std::uint16_t>(range.uint("to", 0xDFFF))};
                range.done();
                if (item.step == 0 || item.to < item.from)
                    fail(ipath, "needs step > 0 and to >= from");
                items.push_back(item);
            } else {
                auto value = static_cast<std::uint16_t>(read_uint(v[i], ipath, 0xDFFF));
                if (value == 0) fail(ipath, "must not be 0");
                items.push_back({value});
            }
        }
        encode(items, path);
    }

    void encode(const std::vector<Item>& items, const std::string& path) {
        std::array<std::uint8_t, 15> window{};
        std::size_t at = 0;
        auto put = [&](std::uint16_t v) {
            if (at + 2 > 14) fail(path, "does not fit the 15-byte list reply");
            window[at++] = static_cast<std::uint8_t>(v >> 8);
            window[at++] = static_cast<std::uint8_t>(v);
        };
        for (const auto& item : items) {
            put(item.from);
            if (item.step) {
                put(static_cast<std::uint16_t>(0xE000 | item.step));
                put(item.to);
            }
        }
        window_ = window;
        values_ = decode(window_);
    }

    // The values a list reply stands for (lenient: a raw list that does not decode stands for
    // nothing, and then every write is accepted as it is).
    static std::vector<std::uint16_t> decode(const std::array<std::uint8_t, 15>& w) {
        std::vector<std::uint16_t> out;
        std::size_t at = 0;
        while (at + 2 <= 15) {
            std::uint16_t v = static_cast<std::uint16_t>(w[at] << 8 | w[at + 1]);
            if (v == 0) break;
            if (v < 0xE000) {
                out.push_back(v);
                at += 2;
                continue;
            }
            std::uint16_t step = v & 0x1FFF;
            if (step == 0 || out.empty() || at + 4 > 15) return {};
            std::uint16_t end = static_cast<std::uint16_t>(w[at + 2] << 8 | w[at + 3]);
            if (end < out.back()) return {};
            for (std::uint32_t x = out.back() + step; x < end; x += step)
                out.push_back(static_cast<std::uint16_t>(x));
            out.push_back(end);
            at += 4;
        }
        std::ranges::sort(out);
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }

    // Outside the supported span: refused. Inside it: the nearest supported value (the lower
    // one on a tie), as a sensor snaps to its steps.
    std::optional<std::uint16_t> accept(std::uint16_t want) const {
        if (values_.empty()) return want;
        if (want < values_.front() || want > values_.back()) return std::nullopt;
        auto it = std::ranges::lower_bound(values_, want);
        if (*it == want || it == values_.begin()) return *it;
        auto below = *(it - 1);
        return (want - below <= *it - want) ? below : *it;
    }

    std::uint8_t sensors_ = 1;
    std::uint16_t dpi_ = 1000;
    std::array<std::uint8_t, 15> window_{};
    std::vector<std::uint16_t> values_;
};

}  // namespace

std::unique_ptr<Feature> make_feature(std::uint16_t id) {
    switch (id) {
        case 0x0001:
            return std::make_unique<FeatureSet>();
        case 0x0003:
            return std::make_unique<DeviceInformation>();
        case 0x0005:
            return std::make_unique<DeviceTypeAndName>();
        case 0x1004:
            return std::make_unique<UnifiedBattery>();
        case 0x2121:
            return std::make_unique<HiResWheel>();
        case 0x2201:
            return std::make_unique<AdjustableDpi>();
        default:
            return nullptr;
    }
}

}  // namespace velmora::sim::detail
