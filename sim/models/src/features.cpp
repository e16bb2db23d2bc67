// The modelled HID++ 2.0 features. Each reads its fixture fields, answers its functions and
// reports its state with the same fields, so that a state can be fed back as configuration.

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include "device.hpp"

namespace velmora::sim::detail {

// The text is six characters plus the terminator, padded to four lower-case digits: 1 becomes
// "0x0001".
std::string hex_id(std::uint16_t id) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", id);
    return text;
}

namespace {

// Reads a setting given either by name or by number. A missing key returns current, which is what
// lets a partial object leave the setting alone. Numbers, and strings starting with "0x", go to
// read_uint() with max_code as the limit, so codes without a name can be modelled too.
template <class T>
T name_or_code(Obj& obj, std::string_view key, const std::vector<std::pair<std::string, T>>& names,
               std::uint64_t max_code, T current) {
    const json* v = obj.get(key);
    if (!v) return current;
    if (v->is_string()) {
        for (const auto& [name, value] : names)
            if (name == v->get_ref<const std::string&>()) return value;
        // Any other string is taken for a misspelt name, and the error lists the known ones
        // instead of complaining about a malformed number.
        if (!v->get_ref<const std::string&>().starts_with("0x")) {
            std::string known;
            for (const auto& [name, value] : names) known += (known.empty() ? "" : ", ") + name;
            fail(obj.path(key), "expected one of " + known + " or a code");
        }
    }
    return static_cast<T>(read_uint(*v, obj.path(key), max_code));
}

// The inverse of name_or_code(): a value without a name comes out as a plain number, which
// name_or_code() accepts again, so unnamed codes survive the round trip through state().
template <class T>
json name_of(T value, const std::vector<std::pair<std::string, T>>& names) {
    for (const auto& [name, v] : names)
        if (v == value) return name;
    return value;
}

// What a feature answers to a write: the settings as requested ("new"), the settings before
// the write ("old"), or fixed bytes; and whether the write is kept. Lets tests model devices
// whose echo or read-back disagrees with what was written.
struct WriteBehaviour {
    enum class Echo { New, Old, Raw } echo = Echo::New;
    // Read only while echo is Raw. Switching back to "new" or "old" leaves the bytes here without
    // effect, and state() does not show them.
    Bytes raw;
    bool ignore_writes = false;

    // max_bytes is the number of answer bytes the owning feature uses: 1 for the wheel mode, 3 for
    // the SmartShift settings. It also keeps raw well inside the 16 bytes that reply() copies it
    // into.
    void configure(Obj& f, std::size_t max_bytes) {
        if (const json* v = f.get("echo")) {
            auto text = read_string(*v, f.path("echo"));
            if (text == "new") {
                echo = Echo::New;
            } else if (text == "old") {
                echo = Echo::Old;
            } else {
                auto bytes = from_hex(text);
                if (!bytes || bytes->empty() || bytes->size() > max_bytes)
                    fail(f.path("echo"), "expected \"new\", \"old\" or up to " +
                                             std::to_string(max_bytes) + " bytes in hex");
                echo = Echo::Raw;
                raw = *bytes;
            }
        }
        if (auto v = f.opt_bool("ignore_writes")) ignore_writes = *v;
    }
    void state(json& s) const {
        s["echo"] = echo == Echo::New   ? json("new")
                    : echo == Echo::Old ? json("old")
                                        : json(to_hex(raw));
        s["ignore_writes"] = ignore_writes;
    }
    // The caller must build before from its settings ahead of storing the write, or "old" would
    // echo the new values. The echo is independent of ignore_writes: with "new" and ignored
    // writes, the answer shows the request while a later read shows the old setting. Raw bytes are
    // padded with zeros.
    Params reply(const Params& requested, const Params& before) const {
        if (echo == Echo::Old) return before;
        if (echo == Echo::New) return requested;
        Params r{};
        std::copy(raw.begin(), raw.end(), r.begin());
        return r;
    }
};

// Returns red, green, blue in that order: "ff8000" gives 255, 128, 0.
std::array<std::uint8_t, 3> read_colour(const json& v, const std::string& path) {
    auto bytes = read_hex(v, path);
    if (bytes.size() != 3) fail(path, "expected a colour as 6 hex digits (rrggbb)");
    return {bytes[0], bytes[1], bytes[2]};
}

// --- FeatureSet 0x0001 -------------------------------------------------------------------

class FeatureSet final : public FeatureBase<FeatureSet> {
  public:
    // Answers from the table the device passes in, so it needs no copy of the rows and cannot go
    // stale. The table leaves out Root, and so does the count in function 0.
    CallResult call(std::uint8_t function, const Params& p,
                    std::span<const TableRow> table) override {
        Params r{};
        switch (function) {
            case 0:
                r[0] = count_.value_or(static_cast<std::uint8_t>(table.size()));
                return r;
            case 1: {
                std::uint8_t index = p[0];
                // Indices here are the protocol's, starting at 1 for table[0], so an index equal
                // to the size is still valid. With three rows, 3 reads table[2] and 4 is refused.
                if (index > table.size()) return std::unexpected(err20::InvalidArgument);
                // Root has no row; its id is 0x0000, so the zeroed reply already describes it. The
                // return also keeps index - 1 below from going under zero.
                if (index == 0) return r;  // Root
                const TableRow& row = table[index - 1];
                // Ids travel high byte first: 0x2201 is sent as 22 01.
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
        // Written only when a count was configured. Otherwise feeding the state back would pin the
        // count and it would stop following the table.
        if (count_) s["count"] = *count_;
        return s;
    }

  private:
    std::optional<std::uint8_t> count_;  // a count that disagrees with the table, for tests
};

// --- DeviceInformation 0x0003 ------------------------------------------------------------

const std::vector<std::pair<std::string, std::uint8_t>> kTransportBits = {
    {"bluetooth", 0x01}, {"btle", 0x02}, {"equad", 0x04}, {"usb", 0x08}};

// Models the identity block and the serial number. Whether a serial can be read normally follows
// from one having been configured, but serial_flag_ overrides that either way, so a device can
// offer the function without a serial or hide one it has.
class DeviceInformation final : public FeatureBase<DeviceInformation> {
  public:
    CallResult call(std::uint8_t function, const Params&, std::span<const TableRow>) override {
        Params r{};
        switch (function) {
            case 0:
                // Layout of the answer: entity count in byte 0, unit id in 1 to 4, transports in
                // 6, three model ids in 7 to 12, the extended model id in 13 and the serial flag
                // in 14. Byte 5 stays zero.
                r[0] = entity_count_;
                std::copy(unit_id_.begin(), unit_id_.end(), r.begin() + 1);
                r[6] = transports_;
                for (int i = 0; i < 3; ++i) {
                    // Each id takes two bytes, high byte first; for i = 2 they land in bytes 11
                    // and 12, just before the extended model id.
                    r[7 + 2 * i] = static_cast<std::uint8_t>(model_ids_[i] >> 8);
                    r[8 + 2 * i] = static_cast<std::uint8_t>(model_ids_[i]);
                }
                r[13] = extended_model_id_;
                r[14] = serial_supported() ? 0x01 : 0x00;
                return r;
            case 2:
                // Refused as an unknown function, in agreement with the flag in byte 14 of
                // function 0. If the flag is forced on without a serial, the answer is twelve zero
                // bytes.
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
            // The length must match exactly: a longer value would overrun unit_id_, and a shorter
            // one would leave old bytes at its end.
            if (v->size() != 4) fail(f.path("unit_id"), "expected 4 bytes (8 hex digits)");
            std::copy(v->begin(), v->end(), unit_id_.begin());
        }
        if (const json* v = f.get("transports")) {
            if (!v->is_array()) fail(f.path("transports"), "expected an array");
            // The list replaces the previous set instead of adding to it, so an empty array clears
            // all bits. A repeated name changes nothing. For example, "usb" with "btle" gives 0x08
            // | 0x02 = 0x0A.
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
            // Ids that are not given become zero instead of keeping their old values: a list with
            // one number sets the first id and clears the other two.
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
            // Clearing first matters when the new serial is shorter than the one before it, whose
            // tail would otherwise remain. The unused end is sent as zeros.
            serial_.fill(0);
            std::copy(text->begin(), text->end(), serial_.begin());
            has_serial_ = true;
        }
        // Read after "serial", so it wins when both are given. It takes exactly twelve bytes and
        // can therefore hold bytes that are not text.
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
        // The serial is reported as hex whichever way it was given, which keeps padding and
        // non-text bytes intact. It is left out when none was set, because reading it back would
        // set has_serial_.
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

// Answers the type query, function 2, and nothing else. Type codes missing from kDeviceTypes, such
// as 9, can be configured as numbers and are reported as numbers.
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
// Code 2 has no name here, so it is given and reported as a number. "full" means 3 in this table
// but 0x08 in the level table, so the two must not be mixed up.
const std::vector<std::pair<std::string, std::uint8_t>> kCharging = {
    {"discharging", 0}, {"charging", 1}, {"full", 3}, {"charging_slow", 4}, {"error", 5}};

// Answers function 1 with percentage, level and charging state. The three are stored separately
// and none is worked out from another: setting "percent" to 5 leaves the level at "good" unless
// "level" is given as well.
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
        // The limit of 100 applies to fixtures; out-of-range numbers are rejected while reading,
        // before the cast to a byte.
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
    // Function 0 describes the wheel, 1 reads the mode byte and 2 writes it. In the mode byte 0x01
    // diverts the wheel, 0x02 selects high resolution and 0x04 inverts it.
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
            case 2: {
                Params requested{}, before{};
                // Bits above the three modelled ones are dropped from both the stored mode and the
                // echo: a write of 0xFB is kept and echoed as 0x03.
                requested[0] = p[0] & 0x07;
                // Taken before the assignment below, since an "old" echo must show the mode as it
                // was.
                before[0] = mode_;
                if (!write_.ignore_writes) mode_ = requested[0];
                return write_.reply(requested, before);
            }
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
        // Sets or clears one bit in the local mode and leaves it alone when the key is absent.
        // From mode 0x01, giving only "resolution": "high" yields 0x03, so the wheel stays
        // diverted.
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
        // Stored once all three keys have been read, so a bad word among them leaves mode_
        // untouched.
        mode_ = mode;
        // The mode answer has a single meaningful byte, so a raw echo may not be longer than one.
        write_.configure(f, 1);
    }
    json state() const override {
        json s{{"multiplier", multiplier_},
               {"has_invert", has_invert_},
               {"has_switch", has_switch_},
               {"raw_p2", raw_p2_},
               {"raw_p3", raw_p3_},
               {"target", (mode_ & 0x01) ? "diverted" : "native"},
               {"resolution", (mode_ & 0x02) ? "high" : "low"},
               {"inverted", (mode_ & 0x04) != 0}};
        write_.state(s);
        return s;
    }

  private:
    WriteBehaviour write_;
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
    // Goes through the same encoding as a configured list, so window_ and values_ agree from the
    // start. The five values fill ten bytes, and the zeros after them end the list.
    AdjustableDpi() { set_items({400, 800, 1000, 1600, 3200}); }

    // The sensors share one resolution and one list: the sensor number is checked and echoed but
    // selects nothing else. Function 0 is answered before that check because its request names no
    // sensor.
    CallResult call(std::uint8_t function, const Params& p, std::span<const TableRow>) override {
        Params r{};
        if (function > 3) return std::unexpected(err20::InvalidFunctionId);
        if (function == 0) {
            r[0] = sensors_;
            return r;
        }
        // Sensor numbers start at 0. With sensors_ at 0, functions 1 to 3 are refused.
        if (p[0] >= sensors_) return std::unexpected(err20::InvalidArgument);
        r[0] = p[0];
        switch (function) {
            case 1:
                // All 15 bytes after the sensor number are used, which makes the full 16-byte
                // reply. A 7-byte reply would show only the first list value.
                std::copy(window_.begin(), window_.end(), r.begin() + 1);
                return r;
            case 2:
                r[1] = static_cast<std::uint8_t>(dpi_ >> 8);
                r[2] = static_cast<std::uint8_t>(dpi_);
                return r;
            default: {
                std::uint16_t want = static_cast<std::uint16_t>(p[1] << 8 | p[2]);
                auto applied = accept(want);
                // An entry in stores_ overrides what accept() decided, including a refusal, so a
                // test can make the device keep a value outside its list.
                if (auto it = stores_.find(want); it != stores_.end()) applied = it->second;
                if (!applied) return std::unexpected(err20::OutOfRange);
                dpi_ = *applied;
                // The reply repeats the value asked for, not the one kept. With the default list,
                // a request for 850 is answered with 850 while dpi_ becomes 800; only function 2
                // reveals the difference.
                r[1] = p[1];
                r[2] = p[2];
                return r;
            }
        }
    }

    // The order matters: the list is read first, as the check of "values" and the choice of a
    // current value depend on it. If both list forms are given, the raw one wins.
    void configure(Obj& f) override {
        if (auto v = f.opt_uint("sensors", 255)) sensors_ = static_cast<std::uint8_t>(*v);
        if (const json* v = f.get("dpi_list")) parse_items(*v, f.path("dpi_list"));
        if (auto raw = f.opt_hex("dpi_list_raw")) {
            if (raw->size() > 15) fail(f.path("dpi_list_raw"), "at most 15 bytes");
            // A raw list may be shorter than the window. Without the clearing, bytes of the
            // previous list would follow it and be decoded as further values.
            window_.fill(0);
            std::copy(raw->begin(), raw->end(), window_.begin());
            values_ = decode(window_);
        }
        // The values are derived from the list; a state fed back carries them unchanged.
        if (const json* v = f.get("values"); v && *v != json(values_))
            fail(f.path("values"), "follows from the list; give dpi_list or dpi_list_raw");
        if (const json* v = f.get("stores")) {
            if (!v->is_object()) fail(f.path("stores"), "expected an object");
            // The given object replaces the whole map, so an empty object removes all overrides.
            stores_.clear();
            for (const auto& [asked, kept] : v->items()) {
                const std::string path = f.path("stores") + "." + asked;
                // JSON object keys are text, so the key is wrapped in a json string to pass
                // through the same range check as the value. state() writes these keys in decimal.
                stores_[static_cast<std::uint16_t>(read_uint(json(asked), path, 0xFFFF))] =
                    static_cast<std::uint16_t>(read_uint(kept, path, 0xFFFF));
            }
        }
        // A given value is stored even if the list lacks it. Without one, a current value that the
        // list no longer contains drops to the lowest: a new list of 400 and 800 turns 1000 into
        // 400. If the list decoded to nothing, the value stays.
        if (auto v = f.opt_uint("dpi", 0xFFFF))
            dpi_ = static_cast<std::uint16_t>(*v);
        else if (!values_.empty() && !std::ranges::binary_search(values_, dpi_))
            dpi_ = values_.front();
    }

    json state() const override {
        json stores = json::object();
        for (const auto& [asked, kept] : stores_) stores[std::to_string(asked)] = kept;
        return {{"sensors", sensors_},
                {"dpi", dpi_},
                {"dpi_list_raw", to_hex(window_)},
                {"values", values_},
                {"stores", std::move(stores)}};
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

    // Accepts plain numbers and from/step/to ranges, mixed in one list. Values stop at 0xDFFF
    // because a word from 0xE000 up marks a step in the encoded list, and a step has only the 13
    // bits below that mark, hence 0x1FFF.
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
                // Item uses step 0 to mean a single value, so a range with step 0 would lose its
                // end in encode(). decode() rejects a range that runs downwards.
                if (item.step == 0 || item.to < item.from)
                    fail(ipath, "needs step > 0 and to >= from");
                items.push_back(item);
            } else {
                auto value = static_cast<std::uint16_t>(read_uint(v[i], ipath, 0xDFFF));
                // A zero word ends the encoded list, so this value and the ones after it would
                // vanish.
                if (value == 0) fail(ipath, "must not be 0");
                items.push_back({value});
            }
        }
        encode(items, path);
    }

    // Writes the list in the form function 1 sends, then decodes it again so that values_ cannot
    // differ from what a client reads. A range takes three words: 400 to 3200 in steps of 50
    // becomes 01 90 E0 32 0C 80.
    void encode(const std::vector<Item>& items, const std::string& path) {
        std::array<std::uint8_t, 15> window{};
        std::size_t at = 0;
        auto put = [&](std::uint16_t v) {
            // Seven words fit and the fifteenth byte stays zero. Two ranges and one single value
            // fill the list exactly. As window is local, a list that is too long leaves the
            // current one in place.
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
            // Zero ends the list; what follows it is ignored. A list that uses all seven words
            // ends through the loop condition instead.
            if (v == 0) break;
            if (v < 0xE000) {
                out.push_back(v);
                at += 2;
                continue;
            }
            std::uint16_t step = v & 0x1FFF;
            // A step word continues from the value before it and needs an end word after it. If
            // either is missing, or the step is zero, the whole list counts as undecodable,
            // including values already collected.
            if (step == 0 || out.empty() || at + 4 > 15) return {};
            std::uint16_t end = static_cast<std::uint16_t>(w[at + 2] << 8 | w[at + 3]);
            if (end < out.back()) return {};
            // The counter is 32 bits wide because end may be as high as 0xFFFF, where a 16-bit sum
            // would wrap and the loop could run on.
            for (std::uint32_t x = out.back() + step; x < end; x += step)
                out.push_back(static_cast<std::uint16_t>(x));
            // The end is added even when the steps do not land on it: 400 to 1000 in steps of 250
            // gives 400, 650, 900 and 1000.
            out.push_back(end);
            at += 4;
        }
        // Lists may be in any order and may overlap. The binary searches in accept() and
        // configure() need sorted values, and front() and back() serve as the limits of the span.
        std::ranges::sort(out);
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }

    // Outside the supported span: refused. Inside it: the nearest supported value (the lower
    // one on a tie), as a sensor snaps to its steps.
    std::optional<std::uint16_t> accept(std::uint16_t want) const {
        if (values_.empty()) return want;
        if (want < values_.front() || want > values_.back()) return std::nullopt;
        // The span check above guarantees that a value is found, so the iterator can be
        // dereferenced.
        auto it = std::ranges::lower_bound(values_, want);
        if (*it == want || it == values_.begin()) return *it;
        auto below = *(it - 1);
        // With the default list, 900 lies 100 from both 800 and 1000 and goes to 800, while 950
        // goes to 1000.
        return (want - below <= *it - want) ? below : *it;
    }

    std::uint8_t sensors_ = 1;
    // The default is one of the values set in the constructor. Keep it so: configure() moves a
    // value outside the list to the lowest entry.
    std::uint16_t dpi_ = 1000;
    std::map<std::uint16_t, std::uint16_t> stores_;  // asked value to the one kept instead
    std::array<std::uint8_t, 15> window_{};
    std::vector<std::uint16_t> values_;
};

// --- SmartShiftWheel 0x2110 and SmartShiftWheelEnhanced 0x2111 ---------------------------

const std::vector<std::pair<std::string, std::uint8_t>> kSmartShiftModes = {{"free", 1},
                                                                            {"ratchet", 2}};

// One class serves both features. enhanced_ shifts the function numbers and decides whether the
// torque exists; where it does not, it reads as zero, is not stored from a write and is missing
// from the state.
class SmartShift final : public FeatureBase<SmartShift> {
  public:
    explicit SmartShift(bool enhanced) : enhanced_(enhanced) {}

    CallResult call(std::uint8_t function, const Params& p, std::span<const TableRow>) override {
        // The enhanced feature moved its functions up by one.
        const std::uint8_t get = enhanced_ ? 1 : 0;
        const std::uint8_t set = enhanced_ ? 2 : 1;
        if (function == get) return settings();
        if (function != set) return std::unexpected(err20::InvalidFunctionId);
        // Writes accept just the two named modes, while a fixture may set any mode code up to 255.
        // The check comes first, so a refused request changes nothing.
        if (p[0] != 1 && p[0] != 2) return std::unexpected(err20::InvalidArgument);
        Params requested{};
        requested[0] = p[0];
        requested[1] = p[1];
        requested[2] = enhanced_ ? p[2] : 0;
        // A snapshot in the same layout as the request, taken before the members change, for the
        // "old" echo.
        Params before = settings();
        if (!write_.ignore_writes) {
            mode_ = requested[0];
            auto_disengage_ = requested[1];
            torque_ = requested[2];
        }
        return write_.reply(requested, before);
    }
    void configure(Obj& f) override {
        mode_ = name_or_code(f, "mode", kSmartShiftModes, 255, mode_);
        if (auto v = f.opt_uint("auto_disengage", 255))
            auto_disengage_ = static_cast<std::uint8_t>(*v);
        if (auto v = f.opt_uint("tunable_torque", 255)) {
            // Refused instead of ignored, so a fixture cannot set a torque that the older feature
            // would never report. state() leaves the key out for that feature, so its output can
            // still be read back.
            if (!enhanced_) fail(f.path("tunable_torque"), "only 0x2111 has a tunable torque");
            torque_ = static_cast<std::uint8_t>(*v);
        }
        write_.configure(f, 3);
    }
    json state() const override {
        json s{{"mode", name_of(mode_, kSmartShiftModes)}, {"auto_disengage", auto_disengage_}};
        if (enhanced_) s["tunable_torque"] = torque_;
        write_.state(s);
        return s;
    }

  private:
    // Used for the read function and for the snapshot before a write, so both have the same
    // layout.
    Params settings() const {
        Params r{};
        r[0] = mode_;
        r[1] = auto_disengage_;
        r[2] = enhanced_ ? torque_ : 0;
        return r;
    }

    bool enhanced_;
    WriteBehaviour write_;
    std::uint8_t mode_ = 2;
    std::uint8_t auto_disengage_ = 16;
    std::uint8_t torque_ = 0;
};

// --- ReprogControls5 0x1b04 --------------------------------------------------------------

constexpr std::uint16_t kCanDivert = 0x0020;
// Both constants test Control::flags, whose two bytes are sent apart: kCanDivert belongs to the
// low byte in reply byte 4, kCanRawXy to the high byte in reply byte 8.
constexpr std::uint16_t kCanRawXy = 0x0100;

// Keeps the control table with its reporting settings, and the controls a user is holding.
// Requests change the settings; act() changes the held list and uses the settings to decide
// whether the user's action is reported.
class ReprogControls final : public FeatureBase<ReprogControls> {
  public:
    CallResult call(std::uint8_t function, const Params& p, std::span<const TableRow>) override {
        Params r{};
        switch (function) {
            case 0:
                r[0] = static_cast<std::uint8_t>(controls_.size());
                return r;
            case 1: {
                // The parameter is a position in the table starting at 0, not a control id.
                if (p[0] >= controls_.size()) return std::unexpected(err20::InvalidArgument);
                const Control& c = controls_[p[0]];
                r[0] = static_cast<std::uint8_t>(c.cid >> 8);
                r[1] = static_cast<std::uint8_t>(c.cid);
                r[2] = static_cast<std::uint8_t>(c.tid >> 8);
                r[3] = static_cast<std::uint8_t>(c.tid);
                r[4] = static_cast<std::uint8_t>(c.flags);
                r[8] = static_cast<std::uint8_t>(c.flags >> 8);
                return r;
            }
            case 3:
                return set_reporting(p);
            default:
                return std::unexpected(err20::InvalidFunctionId);
        }
    }

    void configure(Obj& f) override {
        // The table comes before "held", whose ids are checked against it. Reading a table also
        // clears the held list, so in the other order the given ids would be lost.
        if (const json* v = f.get("controls")) read_controls(f, v);
        if (const json* v = f.get("held")) {
            if (!v->is_array()) fail(f.path("held"), "expected an array");
            std::vector<std::uint16_t> held;
            for (const auto& cid : *v) {
                auto id = static_cast<std::uint16_t>(read_uint(cid, f.path("held"), 0xFFFF));
                if (std::ranges::none_of(controls_, [&](const Control& c) { return c.cid == id; }))
                    fail(f.path("held"), "the table has no control " + hex_id(id));
                // A repeated id is dropped, keeping its first place. act() erases one entry on
                // release, so a duplicate would leave the control held.
                if (std::ranges::find(held, id) == held.end()) held.push_back(id);
            }
            held_ = std::move(held);
        }
    }

    void read_controls(Obj& f, const json* v) {
        if (!v->is_array()) fail(f.path("controls"), "expected an array");
        // Function 0 sends the count in one byte.
        if (v->size() > 255) fail(f.path("controls"), "at most 255 controls");
        std::vector<Control> controls;
        for (std::size_t i = 0; i < v->size(); ++i) {
            Obj c((*v)[i], f.path("controls") + "[" + std::to_string(i) + "]");
            Control control;
            control.cid = static_cast<std::uint16_t>(c.uint("cid", 0xFFFF));
            // Without a task id the control id is used, so a plain fixture needs only "cid".
            control.tid =
                static_cast<std::uint16_t>(c.opt_uint("tid", 0xFFFF).value_or(control.cid));
            control.flags = static_cast<std::uint16_t>(c.opt_uint("flags", 0xFFFF).value_or(0));
            // These two keys only add bits: flags 0x0010 with "can_divert" true becomes 0x0030,
            // while false does not clear a bit already set in flags. The state reports just the
            // combined flags.
            if (c.opt_bool("can_divert").value_or(false)) control.flags |= kCanDivert;
            if (c.opt_bool("can_raw_xy").value_or(false)) control.flags |= kCanRawXy;
            // The current settings are taken as given; capabilities are checked only when a
            // request tries to switch something on.
            control.diverted = c.opt_bool("diverted").value_or(false);
            control.raw_xy = c.opt_bool("raw_xy").value_or(false);
            control.persist = c.opt_bool("persist").value_or(false);
            control.force_raw_xy = c.opt_bool("force_raw_xy").value_or(false);
            control.analytics = c.opt_bool("analytics").value_or(false);
            control.raw_wheel = c.opt_bool("raw_wheel").value_or(false);
            control.remap = static_cast<std::uint16_t>(c.opt_uint("remap", 0xFFFF).value_or(0));
            c.done();
            controls.push_back(control);
        }
        controls_ = std::move(controls);
        // Held ids may be missing from the new table, and buttons() would then look them up in
        // vain. A "held" list in the same object is read afterwards.
        held_.clear();
    }

    json state() const override {
        json controls = json::array();
        for (const auto& c : controls_) {
            controls.push_back({{"cid", c.cid},
                                {"tid", c.tid},
                                {"flags", c.flags},
                                {"diverted", c.diverted},
                                {"raw_xy", c.raw_xy},
                                {"persist", c.persist},
                                {"force_raw_xy", c.force_raw_xy},
                                {"analytics", c.analytics},
                                {"raw_wheel", c.raw_wheel},
                                {"remap", c.remap}});
        }
        return {{"controls", std::move(controls)}, {"held", held_}};
    }

    // An empty list means the action was taken but nothing is sent; no list at all lets the device
    // ask its next feature. Presses and pointer movement are dealt with here, so only a thumb
    // wheel event is passed on.
    std::optional<std::vector<Notification>> act(const DeviceAction& action) override {
        std::vector<Notification> out;
        if (const auto* press = std::get_if<ControlPress>(&action)) {
            if (std::ranges::none_of(controls_,
                                     [&](const Control& c) { return c.cid == press->cid; }))
                fail("cid", "the device has no control " + hex_id(press->cid));
            auto it = std::ranges::find(held_, press->cid);
            // Pressing a held control or releasing a free one does nothing, which keeps each id in
            // held_ at most once and makes the erase below valid.
            if (press->down == (it != held_.end())) return out;  // no change
            if (press->down)
                held_.push_back(press->cid);
            else
                held_.erase(it);
            // Built after held_ has changed, so the report shows the new situation: releasing the
            // last diverted control sends an all-zero list. A control that is not diverted only
            // updates held_.
            if (is_diverted(press->cid)) out.push_back(buttons());
            return out;
        }
        if (const auto* move = std::get_if<PointerMove>(&action)) {
            // Raw movement is reported while a control diverted with raw XY is held.
            bool raw = std::ranges::any_of(held_, [&](std::uint16_t cid) {
                // Both settings must be on in the same table entry, and merely holding the control
                // is not enough. Movement while no such control is held is accepted without a
                // report.
                return std::ranges::any_of(controls_, [&](const Control& c) {
                    return c.cid == cid && c.diverted && c.raw_xy;
                });
            });
            if (!raw) return out;
            Notification n{1, {}};
            // Converting to unsigned before the shift gives the two's complement bytes, high byte
            // first: a dx of -2 is sent as FF FE.
            n.params[0] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(move->dx) >> 8);
            n.params[1] = static_cast<std::uint8_t>(move->dx);
            n.params[2] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(move->dy) >> 8);
            n.params[3] = static_cast<std::uint8_t>(move->dy);
            out.push_back(n);
            return out;
        }
        return std::nullopt;
    }

  private:
    struct Control {
        std::uint16_t cid = 0;
        std::uint16_t tid = 0;
        std::uint16_t flags = 0;  // low byte: getCidInfo p4, high byte: p8
        bool diverted = false;
        bool raw_xy = false;
        bool persist = false;
        bool force_raw_xy = false;
        bool analytics = false;
        bool raw_wheel = false;
        std::uint16_t remap = 0;
    };

    bool is_diverted(std::uint16_t cid) const {
        return std::ranges::any_of(controls_,
                                   [&](const Control& c) { return c.cid == cid && c.diverted; });
    }

    // The diverted controls held now, in press order, at most four.
    Notification buttons() const {
        Notification n{0, {}};
        std::size_t at = 0;
        for (auto cid : held_) {
            // Eight bytes hold four ids. With 0x00C3 and then 0x00C4 held, the parameters start 00
            // C3 00 C4 and the rest stay zero.
            if (at == 8) break;
            // Skipped without using up a slot, so controls that are not diverted cannot push out
            // diverted ones.
            if (!is_diverted(cid)) continue;
            n.params[at++] = static_cast<std::uint8_t>(cid >> 8);
            n.params[at++] = static_cast<std::uint8_t>(cid);
        }
        return n;
    }

    // Works in two passes: capabilities are gathered and the request checked before any entry is
    // changed, so a refused request has no effect.
    CallResult set_reporting(const Params& p) {
        std::uint16_t cid = static_cast<std::uint16_t>(p[0] << 8 | p[1]);
        // A control id may be listed more than once: the request applies to every entry, and
        // a capability of any of them allows it.
        std::uint16_t caps = 0;
        bool found = false;
        for (const auto& c : controls_) {
            if (c.cid != cid) continue;
            found = true;
            caps |= c.flags;
        }
        if (!found) return std::unexpected(err20::InvalidArgument);
        const std::uint8_t f = p[2], f2 = p[5];
        // Settings come in pairs of bits: the lower one is the value and the one above it says
        // whether to change it. For diversion, 0x03 switches on, 0x02 switches off, and 0x01 alone
        // changes nothing. Only switching on needs a capability.
        auto wants = [](std::uint8_t flags, int bit) {
            return (flags & (2 << bit)) && (flags & (1 << bit));
        };
        if (wants(f, 0) && !(caps & kCanDivert)) return std::unexpected(err20::InvalidArgument);
        // Bit 4 is the raw XY setting and bit 6 the forced one; both depend on the same
        // capability.
        if ((wants(f, 4) || wants(f, 6)) && !(caps & kCanRawXy))
            return std::unexpected(err20::InvalidArgument);
        auto apply = [](bool& value, std::uint8_t flags, int bit) {
            if (flags & (2 << bit)) value = (flags & (1 << bit)) != 0;
        };
        for (auto& c : controls_) {
            if (c.cid != cid) continue;
            apply(c.diverted, f, 0);
            apply(c.persist, f, 2);
            apply(c.raw_xy, f, 4);
            apply(c.force_raw_xy, f, 6);
            apply(c.analytics, f2, 0);
            apply(c.raw_wheel, f2, 2);
            c.remap = static_cast<std::uint16_t>(p[3] << 8 | p[4]);
        }
        Params r{};
        // The answer repeats the request's six bytes: control id, first flags, remap and second
        // flags.
        std::copy_n(p.begin(), 6, r.begin());
        return r;
    }

    std::vector<Control> controls_;
    std::vector<std::uint16_t> held_;  // pressed controls, in press order
};

// --- Thumbwheel 0x2150 -------------------------------------------------------------------

class Thumbwheel final : public FeatureBase<Thumbwheel> {
  public:
    CallResult call(std::uint8_t function, const Params& p, std::span<const TableRow>) override {
        Params r{};
        switch (function) {
            case 0:
                r[5] = capabilities_;
                return r;
            case 2:
                // Checked before either member is set, so a bad second byte does not leave the
                // first one applied.
                if (p[0] > 1 || p[1] > 1) return std::unexpected(err20::InvalidArgument);
                diverted_ = p[0] == 1;
                inverted_ = p[1] == 1;
                r[0] = p[0];
                r[1] = p[1];
                return r;
            default:
                return std::unexpected(err20::InvalidFunctionId);
        }
    }
    void configure(Obj& f) override {
        if (auto v = f.opt_uint("capabilities", 255)) capabilities_ = static_cast<std::uint8_t>(*v);
        // Read after "capabilities", so it decides bit 0x08 when both are given: 0x03 with a
        // single tap becomes 0x0B. The state derives both keys from the same byte, so they agree
        // when read back.
        if (auto v = f.opt_bool("single_tap"))
            capabilities_ =
                static_cast<std::uint8_t>(*v ? capabilities_ | 0x08 : capabilities_ & ~0x08);
        if (auto v = f.opt_str("reporting")) {
            if (*v != "native" && *v != "diverted")
                fail(f.path("reporting"), "expected \"native\" or \"diverted\"");
            diverted_ = *v == "diverted";
        }
        if (auto v = f.opt_bool("inverted")) inverted_ = *v;
    }
    json state() const override {
        return {{"capabilities", capabilities_},
                {"single_tap", (capabilities_ & 0x08) != 0},
                {"reporting", diverted_ ? "diverted" : "native"},
                {"inverted", inverted_}};
    }
    std::optional<std::vector<Notification>> act(const DeviceAction& action) override {
        const auto* e = std::get_if<ThumbwheelEvent>(&action);
        if (!e) return std::nullopt;
        // Checked before the reporting mode, so a tap the wheel cannot report is an error even
        // when the wheel reports natively.
        if (e->tap && !(capabilities_ & 0x08))
            fail("tap", "the thumb wheel does not report single taps");
        std::vector<Notification> out;
        // The empty list tells the device that the action was handled; returning nothing would
        // make it fail for want of a thumb wheel.
        if (!diverted_) return out;  // natively the wheel scrolls through the HID mouse report
        Notification n{0, {}};
        // Rotation is signed and goes out high byte first, so -1 becomes FF FF.
        n.params[0] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(e->rotation) >> 8);
        n.params[1] = static_cast<std::uint8_t>(e->rotation);
        n.params[2] = static_cast<std::uint8_t>(e->time >> 8);
        n.params[3] = static_cast<std::uint8_t>(e->time);
        n.params[4] = e->state;
        n.params[5] = e->tap ? 0x08 : 0x00;
        out.push_back(n);
        return out;
    }

  private:
    std::uint8_t capabilities_ = 0x08;
    bool diverted_ = false;
    bool inverted_ = false;
};

// --- ColorLedEffects 0x8070 --------------------------------------------------------------

class ColorLedEffects final : public FeatureBase<ColorLedEffects> {
  public:
    CallResult call(std::uint8_t function, const Params& p, std::span<const TableRow>) override {
        Params r{};
        switch (function) {
            case 0:
                r[0] = zones_;
                return r;
            case 3:
                // Zones count from 0 and the limit comes from writable(), not directly from the
                // zone count that function 0 reports.
                if (p[0] >= writable()) return std::unexpected(err20::InvalidArgument);
                // Only the effect and the three bytes after it are kept. The reply echoes all
                // sixteen parameters, including the ones not stored.
                effects_[p[0]] = {p[1], {p[2], p[3], p[4]}};
                return p;
            default:
                return std::unexpected(err20::InvalidFunctionId);
        }
    }
    void configure(Obj& f) override {
        if (auto v = f.opt_uint("zones", 255)) zones_ = static_cast<std::uint8_t>(*v);
        if (auto v = f.opt_uint("writable_zones", 255))
            writable_zones_ = static_cast<std::uint8_t>(*v);
        if (const json* v = f.get("effects")) {
            if (!v->is_array()) fail(f.path("effects"), "expected an array");
            // Gathered in a local map that then replaces the old one, so zones not listed lose
            // their effect. If a zone is listed twice, the last entry wins. Zone numbers are not
            // compared with writable().
            std::map<std::uint8_t, Effect> effects;
            for (std::size_t i = 0; i < v->size(); ++i) {
                Obj e((*v)[i], f.path("effects") + "[" + std::to_string(i) + "]");
                auto zone = static_cast<std::uint8_t>(e.uint("zone", 255));
                Effect effect;
                effect.effect = static_cast<std::uint8_t>(e.opt_uint("effect", 255).value_or(1));
                if (const json* c = e.get("colour"))
                    effect.colour = read_colour(*c, e.path("colour"));
                e.done();
                effects[zone] = effect;
            }
            effects_ = std::move(effects);
        }
    }
    json state() const override {
        json effects = json::array();
        for (const auto& [zone, e] : effects_)
            effects.push_back({{"zone", zone}, {"effect", e.effect}, {"colour", to_hex(e.colour)}});
        json s{{"zones", zones_}, {"effects", std::move(effects)}};
        // Left out when not configured, so that a state read back keeps following the zone count.
        if (writable_zones_) s["writable_zones"] = *writable_zones_;
        return s;
    }

  private:
    struct Effect {
        std::uint8_t effect = 1;
        std::array<std::uint8_t, 3> colour{};
    };
    // A keyboard that reports no zones still takes writes to the four legacy zones.
    std::uint8_t writable() const { return writable_zones_.value_or(zones_ ? zones_ : 4); }

    std::uint8_t zones_ = 1;
    // Unset means the limit follows zones_. An explicit 0 is different: it refuses every write.
    std::optional<std::uint8_t> writable_zones_;
    // Holds only zones that were written or configured; the others are absent from the state.
    std::map<std::uint8_t, Effect> effects_;
};

// --- PerKeyLighting 0x8080 ---------------------------------------------------------------

class PerKeyLighting final : public FeatureBase<PerKeyLighting> {
  public:
    // Key colours collect in pending_ and become visible when function 5 copies them to keys_.
    // Both functions answer with zeros. The same two steps arrive through raw_report() in larger
    // reports.
    CallResult call(std::uint8_t function, const Params& p, std::span<const TableRow>) override {
        switch (function) {
            case 3:
                // A long request has room for three keys after the four leading bytes.
                set_keys(std::span<const std::uint8_t>(p).subspan(4));
                return Params{};
            case 5:
                commit();
                return Params{};
            default:
                return std::unexpected(err20::InvalidFunctionId);
        }
    }
    // The report has the same header as a call, with the function in the high half of byte 3. Keys
    // start after four header and four leading bytes, which leaves 56 bytes, or 14 keys, in a
    // 64-byte report. Other functions are ignored.
    void raw_report(std::span<const std::uint8_t> report) override {
        switch (report[3] >> 4) {
            case 3:
                // Counts these large reports only; keys set through call() do not add to it.
                ++key_reports_;
                set_keys(report.subspan(8));
                break;
            case 5:
                commit();
                break;
            default:
                break;
        }
    }
    void configure(Obj& f) override {
        if (const json* v = f.get("keys")) {
            keys_ = read_runs(*v, f.path("keys"));
            // Setting the shown colours also resets the pending ones, or the next commit would
            // bring back older colours. "pending" is read afterwards and can then differ.
            pending_ = keys_;
        }
        if (const json* v = f.get("pending")) pending_ = read_runs(*v, f.path("pending"));
        if (auto v = f.opt_uint("frames", UINT64_MAX)) frames_ = *v;
        if (auto v = f.opt_uint("key_reports", UINT64_MAX)) key_reports_ = *v;
    }
    json state() const override {
        return {{"keys", runs(keys_)},
                {"pending", runs(pending_)},
                {"frames", frames_},
                {"key_reports", key_reports_}};
    }

  private:
    using Colour = std::array<std::uint8_t, 3>;
    using Keys = std::map<std::uint8_t, Colour>;

    // Groups of key id, red, green, blue. Zero groups at the end are padding (key 0 in black
    // is only meant when it is the first group, or when a real group follows).
    void set_keys(std::span<const std::uint8_t> groups) {
        // Bytes that do not complete a group of four are left out.
        std::size_t count = groups.size() / 4;
        // The first group is never trimmed. One red key followed by two zero groups sets one key,
        // whereas a zero group followed by key 7 sets both key 0 and key 7.
        while (count > 1 && std::ranges::all_of(groups.subspan(4 * (count - 1), 4),
                                                [](std::uint8_t b) { return b == 0; }))
            --count;
        for (std::size_t k = 0; k < count; ++k)
            pending_[groups[4 * k]] = {groups[4 * k + 1], groups[4 * k + 2], groups[4 * k + 3]};
    }
    void commit() {
        // A copy, not a move: pending_ stays complete, so the next frame needs to send only the
        // keys that change.
        keys_ = pending_;
        ++frames_;
    }

    // Keys as runs of consecutive ids in one colour: [{"from":0,"to":232,"colour":"ff0000"}].
    static json runs(const Keys& keys) {
        json out = json::array();
        for (auto it = keys.begin(); it != keys.end();) {
            auto from = it->first;
            auto to = it->first;
            auto colour = it->second;
            auto next = std::next(it);
            // The map is sorted by key, so neighbours in it can be compared directly. to + 1 is
            // computed as an int and reaches 256 after key 255 without wrapping to 0. Red keys 1
            // to 3 with blue keys 4 and 6 give three runs, as key 5 is missing.
            while (next != keys.end() && next->first == to + 1 && next->second == colour) {
                to = next->first;
                ++next;
            }
            out.push_back({{"from", from}, {"to", to}, {"colour", to_hex(colour)}});
            it = next;
        }
        return out;
    }
    static Keys read_runs(const json& v, const std::string& path) {
        if (!v.is_array()) fail(path, "expected an array");
        Keys keys;
        for (std::size_t i = 0; i < v.size(); ++i) {
            Obj r(v[i], path + "[" + std::to_string(i) + "]");
            auto from = r.uint("from", 255);
            // A run without "to" covers a single key.
            auto to = r.opt_uint("to", 255).value_or(from);
            if (to < from) fail(r.path("to"), "must not be below \"from\"");
            auto colour = read_colour(r.at("colour"), r.path("colour"));
            r.done();
            // Later runs overwrite earlier ones where they overlap. The cast belongs on the map
            // key only: a byte-wide counter would wrap after 255 and the loop for a run ending
            // there would not stop.
            for (auto k = from; k <= to; ++k) keys[static_cast<std::uint8_t>(k)] = colour;
        }
        return keys;
    }

    Keys keys_;     // the colours shown (after the last frame end)
    Keys pending_;  // the colours written since
    // Counts commits from either path, including those that changed no colour.
    std::uint64_t frames_ = 0;
    std::uint64_t key_reports_ = 0;
};

}  // namespace

// Each call creates a new model with its default settings, which from_json() then configures. A
// new feature class takes effect only once its id has a case here; until then the device lists the
// id but refuses its functions.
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
        case 0x1B04:
            return std::make_unique<ReprogControls>();
        case 0x2110:
            // The flag has to match the id: it selects the function numbers and whether a torque
            // exists.
            return std::make_unique<SmartShift>(false);
        case 0x2111:
            return std::make_unique<SmartShift>(true);
        case 0x2121:
            return std::make_unique<HiResWheel>();
        case 0x2150:
            return std::make_unique<Thumbwheel>();
        case 0x2201:
            return std::make_unique<AdjustableDpi>();
        case 0x8070:
            return std::make_unique<ColorLedEffects>();
        case 0x8080:
            return std::make_unique<PerKeyLighting>();
        default:
            return nullptr;
    }
}

}  // namespace velmora::sim::detail
