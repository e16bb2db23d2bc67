/*
 * Simulates a wireless receiver that answers register requests and pairs devices, as either a Bolt
 * or a Unifying model. from_json() builds it; handle() then routes a report to the receiver's own
 * registers or to the device in the addressed slot, and appends the answers to out. Pairing moves
 * an entry from candidates_ to slots_, driven by register writes, appear(), enter_passkey() and
 * report_error(). Time limits work by token: start_timer() queues a delay, take_timers() hands it
 * to the caller, and fire() acts only if the token it gets is still the current one.
 */
#include "receiver.hpp"

#include <algorithm>
#include <utility>

namespace velmora::sim::detail {

namespace {

// Device kinds as each family encodes them in pairing information and 0x41 notifications.
const std::vector<std::pair<std::string, std::uint8_t>> kBoltKinds = {
    {"unknown", 0},   {"keyboard", 1}, {"mouse", 2},     {"numpad", 3},
    {"presenter", 4}, {"remote", 7},   {"trackball", 8}, {"touchpad", 9},
    {"tablet", 10},   {"gamepad", 11}, {"joystick", 12}, {"headset", 13}};
// The two tables part ways above 4: code 7 is a remote on Bolt but a touchpad on Unifying, so a
// code can only be read together with the receiver family.
const std::vector<std::pair<std::string, std::uint8_t>> kUnifyingKinds = {
    {"unknown", 0},   {"keyboard", 1}, {"mouse", 2},     {"numpad", 3},
    {"presenter", 4}, {"remote", 5},   {"trackball", 6}, {"touchpad", 7}};

// Takes a name from the family's table, a text starting with "0x" or a JSON number; an absent kind
// gives 0. A text such as "7" is refused, being neither a name nor prefixed. The limit 0x0F keeps
// the code within the four bits that the notifications and registers have for it.
std::uint8_t read_kind(Obj& obj, ReceiverKind family) {
    const auto& names = family == ReceiverKind::Bolt ? kBoltKinds : kUnifyingKinds;
    const json* v = obj.get("kind");
    if (!v) return 0;
    if (v->is_string()) {
        for (const auto& [name, code] : names)
            if (name == v->get_ref<const std::string&>()) return code;
        if (!v->get_ref<const std::string&>().starts_with("0x"))
            fail(obj.path("kind"), "not a device kind of this receiver: " + v->get<std::string>());
    }
    return static_cast<std::uint8_t>(read_uint(*v, obj.path("kind"), 0x0F));
}

// Gives the bare number for a code without a name, such as 5 on Bolt, because read_kind() lets
// numeric codes through without looking them up.
json kind_name(std::uint8_t code, ReceiverKind family) {
    for (const auto& [name, c] : family == ReceiverKind::Bolt ? kBoltKinds : kUnifyingKinds)
        if (c == code) return name;
    return code;
}

// Repeats bytes 1 to 3 of the request (index, sub id, register), so the asker can match the answer
// to its question. Three value bytes fill the 7-byte report.
Bytes short_reply(std::span<const std::uint8_t> request, std::array<std::uint8_t, 3> value) {
    return Bytes{0x10, request[1], request[2], request[3], value[0], value[1], value[2]};
}

// The answer is 20 bytes whatever the size of the request: 4 header bytes and 16 of value. A
// shorter value leaves zeros at the end, so a 2-byte override is followed by 14 zero bytes.
Bytes long_reply(std::span<const std::uint8_t> request, std::span<const std::uint8_t> value) {
    Bytes out(20, 0);
    out[0] = 0x11;
    out[1] = request[1];
    out[2] = request[2];
    out[3] = request[3];
    std::copy_n(value.begin(), std::min<std::size_t>(value.size(), 16), out.begin() + 4);
    return out;
}

}  // namespace

// The request's sub id and register move one place back to make room for the 0x8F marker: a
// request starting 10 FF 83 B5 is answered with 10 FF 8F 83 B5, the code and a zero.
Bytes error10(std::span<const std::uint8_t> request, std::uint8_t code) {
    return Bytes{0x10, request[1], 0x8F, request[2], request[3], code, 0x00};
}

// Builds the model from its JSON description or throws FixtureError. The family is settled first,
// because the form of the uid, the kind tables and the checks on slots and candidates all depend
// on kind_. An explicit "kind" wins over the product id.
std::unique_ptr<ReceiverModel> ReceiverModel::from_json(const json& value, const std::string& path,
                                                        std::uint16_t product_id) {
    Obj obj(value, path);
    auto model = std::make_unique<ReceiverModel>();
    if (auto kind = obj.opt_str("kind")) {
        if (*kind == "bolt")
            model->kind_ = ReceiverKind::Bolt;
        else if (*kind == "unifying")
            model->kind_ = ReceiverKind::Unifying;
        else
            fail(obj.path("kind"), "expected \"bolt\" or \"unifying\"");
    } else if (product_id == 0xC548) {
        model->kind_ = ReceiverKind::Bolt;
    } else if (product_id == 0xC52B || product_id == 0xC532) {
        model->kind_ = ReceiverKind::Unifying;
    } else {
        fail(obj.path("kind"), "missing (the product id names no receiver family)");
    }
    const bool bolt = model->kind_ == ReceiverKind::Bolt;

    if (bolt) {
        // The Bolt uid is plain text, not hex: "AB" is stored as 0x41 0x42 and 14 zero bytes. The
        // fixed 16 bytes fill the value of register 0xFB exactly.
        auto uid = obj.opt_str("uid").value_or("");
        if (uid.size() > 16) fail(obj.path("uid"), "at most 16 bytes");
        model->uid_.assign(uid.begin(), uid.end());
        model->uid_.resize(16, 0);
    } else {
        auto uid = obj.opt_hex("uid").value_or(Bytes(4, 0));
        if (uid.size() != 4) fail(obj.path("uid"), "expected 4 bytes (8 hex digits)");
        model->uid_ = uid;
    }
    if (auto flags = obj.opt_hex("notification_flags")) {
        if (flags->size() != 3) fail(obj.path("notification_flags"), "expected 3 bytes");
        std::copy(flags->begin(), flags->end(), model->notification_flags_.begin());
    }
    // When given, this count is what register 0x02 reports in place of the number of slots, and it
    // does not change as devices are paired.
    if (auto count = obj.opt_uint("pairing_count", 255))
        model->pairing_count_ = static_cast<std::uint8_t>(*count);

    if (const json* slots = obj.get("slots")) {
        if (!slots->is_array()) fail(obj.path("slots"), "expected an array");
        for (std::size_t i = 0; i < slots->size(); ++i) {
            std::string spath = obj.path("slots") + "[" + std::to_string(i) + "]";
            Obj sobj((*slots)[i], spath);
            Slot slot;
            slot.number = static_cast<std::uint8_t>(sobj.uint("slot", 6));
            if (slot.number == 0) fail(sobj.path("slot"), "slots are numbered 1 to 6");
            // Earlier entries are already in slots_, so this lookup finds a repeated number.
            // Numbers must stay unique because slot() returns the first match and would hide a
            // second one.
            if (model->slot(slot.number)) fail(sobj.path("slot"), "listed twice");
            slot.wpid = static_cast<std::uint16_t>(sobj.opt_uint("wpid", 0xFFFF).value_or(0));
            slot.kind_code = read_kind(sobj, model->kind_);
            slot.online = sobj.opt_bool("online").value_or(true);
            slot.flag = sobj.opt_bool("flag").value_or(false);
            if (auto unit = sobj.opt_hex("unit_id")) {
                if (!bolt) fail(sobj.path("unit_id"), "only Bolt receivers keep unit ids");
                if (unit->size() != 4)
                    fail(sobj.path("unit_id"), "expected 4 bytes (8 hex digits)");
                std::copy(unit->begin(), unit->end(), slot.unit_id.begin());
            }
            slot.name = sobj.opt_str("name").value_or("");
            // The name registers send the length in a single byte, hence the limit of 255.
            if (slot.name.size() > 255) fail(sobj.path("name"), "at most 255 bytes");
            if (const json* dev = sobj.get("device"))
                slot.device = DeviceModel::from_json(*dev, sobj.path("device"));
            else
                slot.device = DeviceModel::from_json(json::object(), sobj.path("device"));
            sobj.done();
            model->slots_.push_back(std::move(slot));
        }
        // Keeps slots_ in ascending order however the JSON lists them; announcements and state()
        // follow this order, and pair() restores it after adding a slot.
        std::ranges::sort(model->slots_, {}, &Slot::number);
    }

    // Sets how long one simulated second lasts. With second_ms at 10, a 30-second pairing window
    // closes after 300 ms.
    if (auto ms = obj.opt_uint("second_ms", 3'600'000)) {
        if (*ms == 0) fail(obj.path("second_ms"), "must be at least 1");
        model->second_ = std::chrono::milliseconds(*ms);
    }
    if (auto t = obj.opt_uint("pairing_timeout_s", 3600)) {
        if (*t == 0) fail(obj.path("pairing_timeout_s"), "must be at least 1");
        model->pairing_timeout_s_ = *t;
    }
    if (const json* list = obj.get("discoverable")) {
        if (!list->is_array()) fail(obj.path("discoverable"), "expected an array");
        for (std::size_t i = 0; i < list->size(); ++i) {
            // Each candidate is added before the next is parsed, so that parse_candidate() can
            // notice a Bolt address listed twice. It also relies on kind_ being set by now.
            auto c = model->parse_candidate(
                (*list)[i], obj.path("discoverable") + "[" + std::to_string(i) + "]");
            model->candidates_.push_back(std::move(c));
        }
    }

    if (const json* regs = obj.get("registers")) {
        if (!regs->is_array()) fail(obj.path("registers"), "expected an array");
        for (std::size_t i = 0; i < regs->size(); ++i) {
            Obj robj((*regs)[i], obj.path("registers") + "[" + std::to_string(i) + "]");
            RegisterOverride o;
            o.sub_id = static_cast<std::uint8_t>(robj.uint("sub_id", 255));
            // Only reads can be overridden, so an entry here can never get in the way of the
            // pairing registers, which are all written with 0x80 or 0x82.
            if (o.sub_id != 0x81 && o.sub_id != 0x83)
                fail(robj.path("sub_id"), "expected 0x81 or 0x83 (reads)");
            o.reg = static_cast<std::uint8_t>(robj.uint("register", 255));
            if (auto p = robj.opt_uint("param", 255)) o.param = static_cast<std::uint8_t>(*p);
            o.value = robj.opt_hex("value").value_or(Bytes{});
            // The limits match the room in the answer: 3 bytes in a short one, 16 in a long one.
            // register_request() copies a short value into a 3-byte array without checking again.
            if (o.value.size() > (o.sub_id == 0x81 ? 3u : 16u))
                fail(robj.path("value"), "too long for the register");
            robj.done();
            model->overrides_.push_back(std::move(o));
        }
    }
    obj.done();
    return model;
}

// Returns null for a number that is not paired. The pointer leads into slots_, so do not keep it
// across pair(), which adds an entry and sorts the list.
const ReceiverModel::Slot* ReceiverModel::slot(std::uint8_t number) const {
    for (const auto& s : slots_)
        if (s.number == number) return &s;
    return nullptr;
}

ReceiverModel::Slot* ReceiverModel::slot(std::uint8_t number) {
    // as_const picks the const overload; without it this function would call itself forever.
    // Casting const away is sound because this object is not const here.
    return const_cast<Slot*>(std::as_const(*this).slot(number));
}

// Finds the device whether or not its link is up; reachable_device() also requires the slot to be
// online.
DeviceModel* ReceiverModel::paired_device(std::uint8_t index) {
    Slot* s = slot(index);
    return s ? s->device.get() : nullptr;
}

DeviceModel* ReceiverModel::reachable_device(std::uint8_t index) {
    Slot* s = slot(index);
    return s && s->online ? s->device.get() : nullptr;
}

// Packs the slot into one 0x41 report. The info byte holds the kind in its low four bits, the flag
// at 0x20 on Bolt or 0x10 on Unifying, and 0x40 when offline: an offline Bolt mouse with the flag
// set gives 0x02 + 0x20 + 0x40 = 0x62. The wpid follows low byte first.
Bytes ReceiverModel::connection_notification(const Slot& s) const {
    std::uint8_t info;
    if (kind_ == ReceiverKind::Bolt)
        info = static_cast<std::uint8_t>((s.kind_code & 0x0F) | (s.flag ? 0x20 : 0));
    else
        info = static_cast<std::uint8_t>((s.kind_code & 0x0F) | (s.flag ? 0x10 : 0));
    if (!s.online) info |= 0x40;
    return Bytes{0x10,
                 s.number,
                 0x41,
                 0x00,
                 info,
                 static_cast<std::uint8_t>(s.wpid),
                 static_cast<std::uint8_t>(s.wpid >> 8)};
}

// Index 0xFF addresses the receiver itself, any other index a slot. An empty slot and a paired but
// offline device get different error codes, so the host can tell them apart. The bytes are read
// without a length check: the caller must pass a full report, at least 7 bytes long.
void ReceiverModel::handle(std::span<const std::uint8_t> report, std::vector<Bytes>& out) {
    std::uint8_t index = report[1];
    if (index == 0xFF) {
        register_request(report, out);
        return;
    }
    const Slot* s = slot(index);
    if (!s) {
        out.push_back(error10(report, err10::UnknownDevice));
    } else if (!s->online) {
        out.push_back(error10(report, err10::ResourceError));
    } else {
        s->device->handle(report, out);
    }
}

void ReceiverModel::register_request(std::span<const std::uint8_t> report,
                                     std::vector<Bytes>& out) {
    const std::uint8_t sub = report[2];
    const std::uint8_t reg = report[3];
    const std::uint8_t p0 = report[4];
    const bool bolt = kind_ == ReceiverKind::Bolt;

    // Overrides come before the built-in registers, and the first match wins. An entry without a
    // param matches every p0, so list entries for a certain param ahead of it.
    for (const auto& o : overrides_) {
        if (o.sub_id == sub && o.reg == reg && (!o.param || *o.param == p0)) {
            if (sub == 0x81) {
                std::array<std::uint8_t, 3> v{};
                std::copy(o.value.begin(), o.value.end(), v.begin());
                out.push_back(short_reply(report, v));
            } else {
                out.push_back(long_reply(report, o.value));
            }
            return;
        }
    }

    // The pairing registers get their turn before the switch, which would answer their addresses
    // with an error.
    if (pairing_register(report, out)) return;

    switch (sub) {
        case 0x80:  // set short register
            if (reg == 0x00) {
                // Kept for later: the flags can be read back through 0x81, and bit 0 of the second
                // byte decides whether a Unifying receiver announces its devices below.
                std::copy_n(report.begin() + 4, 3, notification_flags_.begin());
                out.push_back(short_reply(report, {0, 0, 0}));
            } else if (reg == 0x02) {
                if (p0 != 0x02) {
                    out.push_back(error10(report, err10::InvalidValue));
                    return;
                }
                // The acknowledgement goes out ahead of the connection notifications that the
                // write sets off.
                out.push_back(short_reply(report, {0, 0, 0}));
                // A Unifying receiver announces its devices only with wireless notifications on.
                if (bolt || (notification_flags_[1] & 0x01))
                    for (const auto& s : slots_) out.push_back(connection_notification(s));
            } else {
                out.push_back(error10(report, err10::InvalidAddress));
            }
            return;
        case 0x81:  // get short register
            if (reg == 0x00) {
                out.push_back(short_reply(report, notification_flags_));
            } else if (reg == 0x02) {
                auto count = pairing_count_.value_or(static_cast<std::uint8_t>(slots_.size()));
                out.push_back(short_reply(report, {0x00, count, 0x00}));
            } else {
                out.push_back(error10(report, err10::InvalidAddress));
            }
            return;
        case 0x83: {  // get long register
            std::array<std::uint8_t, 16> v{};
            // Most long registers repeat the requested parameter in the first value byte. The Bolt
            // uid does not: its 16 bytes overwrite this one.
            v[0] = p0;
            if (bolt && reg == 0xFB) {
                std::copy(uid_.begin(), uid_.end(), v.begin());
            } else if (reg == 0xB5 && !bolt && p0 == 0x03) {
                std::copy(uid_.begin(), uid_.end(), v.begin() + 1);
            } else if (reg == 0xB5 && bolt && (p0 & 0xF0) == 0x50) {
                // The low four bits name the slot, so 0x52 asks for slot 2. 0x50 asks for slot 0,
                // which cannot exist, and ends in InvalidValue.
                const Slot* s = slot(p0 & 0x0F);
                if (!s) {
                    out.push_back(error10(report, err10::InvalidValue));
                    return;
                }
                v[1] = static_cast<std::uint8_t>((s->kind_code & 0x0F) | (s->online ? 0 : 0x40));
                std::copy(s->unit_id.begin(), s->unit_id.end(), v.begin() + 4);
            } else if (reg == 0xB5 && bolt && p0 >= 0x61 && p0 <= 0x66 && report[5] == 0x01) {
                // Here 0x61 to 0x66 stand for slots 1 to 6. The value has 3 leading bytes, which
                // leaves 13 for the name, while the length byte gives the full size: a 20-byte
                // name is reported as 20 with its first 13 bytes.
                const Slot* s = slot(p0 - 0x60);
                if (!s) {
                    out.push_back(error10(report, err10::InvalidValue));
                    return;
                }
                v[1] = 0x01;
                v[2] = static_cast<std::uint8_t>(s->name.size());
                std::copy_n(s->name.begin(), std::min<std::size_t>(s->name.size(), 13),
                            v.begin() + 3);
            } else if (reg == 0xB5 && !bolt && p0 >= 0x40 && p0 <= 0x45) {
                // Unifying counts from zero here: 0x40 is slot 1 and 0x45 is slot 6. With only 2
                // leading bytes, 14 bytes of the name fit.
                const Slot* s = slot(p0 - 0x40 + 1);
                if (!s) {
                    out.push_back(error10(report, err10::InvalidValue));
                    return;
                }
                v[1] = static_cast<std::uint8_t>(s->name.size());
                std::copy_n(s->name.begin(), std::min<std::size_t>(s->name.size(), 14),
                            v.begin() + 2);
            } else if (reg == 0xB5) {
                out.push_back(error10(report, err10::InvalidValue));
                return;
            } else {
                out.push_back(error10(report, err10::InvalidAddress));
                return;
            }
            out.push_back(long_reply(report, v));
            return;
        }
        case 0x82:  // set long register: none is writable here
            out.push_back(error10(report, err10::InvalidAddress));
            return;
        default:
            out.push_back(error10(report, err10::InvalidSubId));
            return;
    }
}

// Returns the notification even when the link state does not change; passing it on is up to the
// caller. The path is used only to label the error for an empty slot.
Bytes ReceiverModel::set_link(std::uint8_t number, bool online, const std::string& path) {
    Slot* s = slot(number);
    if (!s) fail(path, "no device is paired in slot " + std::to_string(number));
    s->online = online;
    return connection_notification(*s);
}

json ReceiverModel::state() const {
    json slots = json::array();
    for (const auto& s : slots_) {
        slots.push_back({{"slot", s.number},
                         {"wpid", s.wpid},
                         {"kind", kind_name(s.kind_code, kind_)},
                         {"online", s.online},
                         {"name", s.name}});
    }
    json candidates = json::array();
    for (const auto& c : candidates_) {
        candidates.push_back({{"address", to_hex(c.address)},
                              {"wpid", c.wpid},
                              {"kind", kind_name(c.kind_code, kind_)},
                              {"name", c.name},
                              {"key", c.key}});
    }
    // "pairing" holds the address of the device being paired, or null when no attempt runs. Both
    // branches are wrapped in json because the conditional needs one common type.
    json pairing{{"discovery", pairing_.discovery},
                 {"lock", pairing_.lock},
                 {"pairing", pairing_.attempt ? json(to_hex(*pairing_.attempt)) : json(nullptr)},
                 {"awaiting_passkey", pairing_.awaiting_passkey}};
    return {{"kind", kind_ == ReceiverKind::Bolt ? "bolt" : "unifying"},
            {"notification_flags", to_hex(notification_flags_)},
            {"slots", std::move(slots)},
            {"discoverable", std::move(candidates)},
            {"pairing", std::move(pairing)}};
}

// --- pairing ------------------------------------------------------------------------------

namespace {

Bytes short_notification(std::uint8_t sub_id, std::uint8_t b3, std::uint8_t b4) {
    return Bytes{0x10, 0xFF, sub_id, b3, b4, 0x00, 0x00};
}

Bytes long_notification(std::uint8_t sub_id) {
    Bytes r(20, 0);
    r[0] = 0x11;
    r[1] = 0xFF;
    r[2] = sub_id;
    return r;
}

}  // namespace

// Checks and builds a candidate but does not add it to candidates_; the caller does that.
ReceiverModel::Candidate ReceiverModel::parse_candidate(const json& value,
                                                        const std::string& path) {
    Obj obj(value, path);
    Candidate c;
    const bool bolt = kind_ == ReceiverKind::Bolt;
    if (auto address = obj.opt_hex("address")) {
        if (address->size() != 6) fail(obj.path("address"), "expected 6 bytes (12 hex digits)");
        std::copy(address->begin(), address->end(), c.address.begin());
    } else if (bolt) {
        fail(obj.path("address"), "missing (Bolt pairs a device by its address)");
    }
    // Bolt looks candidates up by address, so two with the same one could not be told apart.
    // Unifying takes them in order and may leave the address out, so no such check applies there.
    if (bolt && candidate(c.address)) fail(obj.path("address"), "already in range");
    c.wpid = static_cast<std::uint16_t>(obj.opt_uint("wpid", 0xFFFF).value_or(0));
    c.kind_code = read_kind(obj, kind_);
    c.name = obj.opt_str("name").value_or("");
    if (c.name.size() > 255) fail(obj.path("name"), "at most 255 bytes");
    c.auth = static_cast<std::uint8_t>(obj.opt_uint("auth", 255).value_or(0));
    // An absent passkey means "123456", whereas an empty text leaves c.passkey unset, and
    // start_attempt() then pairs without asking. The limit of 6 matches the room for the digits in
    // the 0x4D notification.
    auto passkey = obj.opt_str("passkey").value_or("123456");
    if (passkey.size() > 6) fail(obj.path("passkey"), "at most 6 bytes");
    if (!passkey.empty()) c.passkey = passkey;
    if (auto unit = obj.opt_hex("unit_id")) {
        if (unit->size() != 4) fail(obj.path("unit_id"), "expected 4 bytes (8 hex digits)");
        std::copy(unit->begin(), unit->end(), c.unit_id.begin());
    }
    if (const json* dev = obj.get("device"))
        c.device = DeviceModel::from_json(*dev, obj.path("device"));
    else
        c.device = DeviceModel::from_json(json::object(), obj.path("device"));
    obj.done();
    // Taken last, so that an entry refused above uses up no key.
    c.key = next_key_++;
    return c;
}

ReceiverModel::Candidate* ReceiverModel::candidate(const std::array<std::uint8_t, 6>& address) {
    for (auto& c : candidates_)
        if (c.address == address) return &c;
    return nullptr;
}

// Queues a delay in simulated seconds and returns the token that identifies it. Timers are never
// cancelled: whoever ends or restarts a phase changes the stored token, and the old timer then has
// no effect in fire().
std::uint64_t ReceiverModel::start_timer(std::uint64_t seconds) {
    std::uint64_t token = next_token_++;
    timers_.emplace_back(second_ * static_cast<std::int64_t>(seconds), token);
    return token;
}

// Empties the queue as it hands it over, so each timer is given out once. The caller has to wait
// out the delay and pass the token back to fire().
std::vector<std::pair<Duration, std::uint64_t>> ReceiverModel::take_timers() {
    return std::exchange(timers_, {});
}

// Returns true when the request was a pairing register and has been answered, even with an error;
// false leaves it to register_request(). Each branch checks the family, so a Bolt register is
// unknown on Unifying and the other way round.
bool ReceiverModel::pairing_register(std::span<const std::uint8_t> report,
                                     std::vector<Bytes>& out) {
    const std::uint8_t sub = report[2];
    const std::uint8_t reg = report[3];
    const bool bolt = kind_ == ReceiverKind::Bolt;

    if (bolt && sub == 0x80 && reg == 0xC0) {  // discovery: timeout, action
        const std::uint8_t seconds = report[4], action = report[5];
        if (action != 0x01 && action != 0x02) {
            out.push_back(error10(report, err10::InvalidValue));
            return true;
        }
        out.push_back(short_reply(report, {0, 0, 0}));
        if (action == 0x01) {
            pairing_.discovery = true;
            // A timeout of 0 means 30 seconds. Starting again while discovery runs replaces the
            // token, so the earlier timer no longer ends it and the window is counted afresh.
            pairing_.discovery_token = start_timer(seconds ? seconds : 30);
            out.push_back(short_notification(0x53, 0x00, 0x00));
            for (const auto& c : candidates_) announce(c, out);
        } else if (pairing_.discovery) {
            pairing_.discovery = false;
            pairing_.discovery_token = 0;
            out.push_back(short_notification(0x53, 0x01, 0x00));
        }
        return true;
    }
    if (bolt && sub == 0x82 && reg == 0xC1) {  // pairing: action, 0, address, auth, entropy
        // The address lies in bytes 6 to 11, beyond the end of a 7-byte report, so the size must
        // be checked before it is read.
        if (report.size() != 20 || (report[4] != 0x01 && report[4] != 0x02)) {
            out.push_back(error10(report, err10::InvalidValue));
            return true;
        }
        if (report[4] == 0x02) {
            out.push_back(short_reply(report, {0, 0, 0}));
            // Cancelling drops the attempt without a 0x54 status. The candidate stays in range and
            // can be tried again.
            pairing_.attempt.reset();
            pairing_.awaiting_passkey = false;
            pairing_.attempt_token = 0;
            return true;
        }
        std::array<std::uint8_t, 6> address{};
        std::copy_n(report.begin() + 6, 6, address.begin());
        Candidate* c = candidate(address);
        if (!c) {
            out.push_back(error10(report, err10::InvalidValue));
            return true;
        }
        out.push_back(short_reply(report, {0, 0, 0}));
        start_attempt(*c, out);
        return true;
    }
    if (!bolt && sub == 0x80 && reg == 0xB2) {  // pairing lock: action, 0, timeout
        // The timeout is in byte 6 here, not in byte 4 as for discovery.
        const std::uint8_t action = report[4], seconds = report[6];
        if (action != 0x01 && action != 0x02) {
            out.push_back(error10(report, err10::InvalidValue));
            return true;
        }
        out.push_back(short_reply(report, {0, 0, 0}));
        if (action == 0x01) {
            pairing_.lock = true;
            pairing_.lock_token = start_timer(seconds ? seconds : 30);
            out.push_back(short_notification(0x4A, 0x01, 0x00));
            // A device already waiting connects at once, so the lock may open and close within
            // this one request.
            unifying_connect(out);
        } else if (pairing_.lock) {
            pairing_.lock = false;
            pairing_.lock_token = 0;
            out.push_back(short_notification(0x4A, 0x00, 0x00));
        }
        return true;
    }
    return false;
}

// Describes one candidate in two 0x4F reports that share its key, low byte first. Byte 5 tells
// them apart: 0 carries kind, wpid, address and auth, 1 carries the name, cut to the 13 bytes left
// after the 7 leading ones.
void ReceiverModel::announce(const Candidate& c, std::vector<Bytes>& out) const {
    Bytes info = long_notification(0x4F);
    info[3] = static_cast<std::uint8_t>(c.key);
    info[4] = static_cast<std::uint8_t>(c.key >> 8);
    info[5] = 0x00;
    info[7] = c.kind_code;
    info[8] = static_cast<std::uint8_t>(c.wpid);
    info[9] = static_cast<std::uint8_t>(c.wpid >> 8);
    std::copy(c.address.begin(), c.address.end(), info.begin() + 10);
    info[18] = c.auth;
    out.push_back(std::move(info));

    Bytes name = long_notification(0x4F);
    name[3] = static_cast<std::uint8_t>(c.key);
    name[4] = static_cast<std::uint8_t>(c.key >> 8);
    name[5] = 0x01;
    auto length = std::min<std::size_t>(c.name.size(), 13);
    name[6] = static_cast<std::uint8_t>(length);
    std::copy_n(c.name.begin(), length, name.begin() + 7);
    out.push_back(std::move(name));
}

void ReceiverModel::start_attempt(Candidate& c, std::vector<Bytes>& out) {
    // Replaces an attempt that is still running; its timer is disarmed by the new token below.
    pairing_.attempt = c.address;
    pairing_.awaiting_passkey = false;
    pairing_.attempt_token = start_timer(pairing_timeout_s_);
    if (!c.passkey) {
        // On success this erases the candidate that c refers to, so c must not be used after the
        // call.
        finish_attempt(0, out);
        return;
    }
    pairing_.awaiting_passkey = true;
    Bytes passkey = long_notification(0x4D);
    std::copy(c.passkey->begin(), c.passkey->end(), passkey.begin() + 4);
    std::copy(c.address.begin(), c.address.end(), passkey.begin() + 10);
    out.push_back(std::move(passkey));
}

// Ends the running attempt, with error 0 asking for the device to be paired. An attempt must
// exist, as the address is read from it unchecked, and it is copied out before the reset.
void ReceiverModel::finish_attempt(std::uint8_t error, std::vector<Bytes>& out) {
    auto address = *pairing_.attempt;
    pairing_.attempt.reset();
    pairing_.awaiting_passkey = false;
    pairing_.attempt_token = 0;
    std::optional<std::uint8_t> number;
    if (error == 0) {
        auto it = std::ranges::find(candidates_, address, &Candidate::address);
        if (it != candidates_.end())
            number = pair(static_cast<std::size_t>(it - candidates_.begin()));
        // Also reached when the candidate is no longer in the list, not only when all six slots
        // are taken.
        if (!number) error = pairing_error::NoFreeSlot;
    }
    Bytes status = long_notification(0x54);
    status[3] = error ? 0x03 : 0x02;
    status[4] = error;
    std::copy(address.begin(), address.end(), status.begin() + 5);
    // Slot 0 in the status means that nothing was paired. On success the connection notification
    // follows the status, once the new slot is in place.
    status[11] = number.value_or(0);
    out.push_back(std::move(status));
    if (number) out.push_back(connection_notification(*slot(*number)));
}

// Pairs the candidate that has waited longest, if the lock is open. The lock closes whether or not
// a slot was free, so one opening pairs one device at most. With all slots full the candidate
// stays in the list.
void ReceiverModel::unifying_connect(std::vector<Bytes>& out) {
    if (!pairing_.lock || candidates_.empty()) return;
    auto number = pair(0);
    pairing_.lock = false;
    pairing_.lock_token = 0;
    if (number) out.push_back(connection_notification(*slot(*number)));
    out.push_back(short_notification(0x4A, 0x00, number ? 0x00 : pairing_error::NoFreeSlot));
}

// Moves a candidate into the lowest free slot: with 1, 2 and 4 taken, it gets 3. With all six
// taken it returns nullopt and changes nothing.
std::optional<std::uint8_t> ReceiverModel::pair(std::size_t index) {
    std::uint8_t number = 1;
    while (number <= 6 && slot(number)) ++number;
    if (number > 6) return std::nullopt;
    Candidate& c = candidates_[index];
    Slot s;
    s.number = number;
    s.wpid = c.wpid;
    s.kind_code = c.kind_code;
    s.unit_id = c.unit_id;
    s.name = c.name;
    s.device = std::move(c.device);
    // Erasing makes c invalid, so everything needed from it has been copied or moved into s before
    // this.
    candidates_.erase(candidates_.begin() + static_cast<std::ptrdiff_t>(index));
    slots_.push_back(std::move(s));
    std::ranges::sort(slots_, {}, &Slot::number);
    return number;
}

// Brings a new device into range. Unless discovery is running, a Bolt receiver stays silent and
// announces it when discovery next starts; a Unifying one pairs it right away if the lock is open.
void ReceiverModel::appear(const json& value, const std::string& path, std::vector<Bytes>& out) {
    candidates_.push_back(parse_candidate(value, path));
    if (kind_ == ReceiverKind::Bolt) {
        if (pairing_.discovery) announce(candidates_.back(), out);
    } else {
        unifying_connect(out);
    }
}

void ReceiverModel::enter_passkey(std::string_view digits, std::vector<Bytes>& out) {
    if (!pairing_.attempt || !pairing_.awaiting_passkey)
        fail("digits", "no pairing is waiting for a passkey");
    const Candidate* c = candidate(*pairing_.attempt);
    // Worked out before finish_attempt(), which may erase the candidate. A wrong passkey ends the
    // attempt, so a second try needs a new pairing request.
    bool right = c && c->passkey && *c->passkey == digits;
    finish_attempt(right ? 0 : pairing_error::WrongPasskey, out);
}

void ReceiverModel::report_error(std::uint8_t code, std::vector<Bytes>& out) {
    // Zero has to be refused: finish_attempt() takes it as success and would pair the device.
    if (code == 0) fail("code", "must be 1 to 255");
    if (kind_ == ReceiverKind::Bolt) {
        // An attempt goes before discovery: if both run, the error ends the attempt and discovery
        // carries on.
        if (pairing_.attempt) {
            finish_attempt(code, out);
            return;
        }
        if (pairing_.discovery) {
            pairing_.discovery = false;
            pairing_.discovery_token = 0;
            out.push_back(short_notification(0x53, 0x01, code));
            return;
        }
        fail("code", "neither discovery nor pairing runs");
    }
    if (!pairing_.lock) fail("code", "the pairing lock is not open");
    pairing_.lock = false;
    pairing_.lock_token = 0;
    out.push_back(short_notification(0x4A, 0x00, code));
}

// Token 0 marks a phase that is not running and matches nothing. A token from a phase that has
// since ended or restarted matches no branch either, so late timers are ignored. Discovery and the
// lock expire with code 0, an attempt with Timeout.
void ReceiverModel::fire(std::uint64_t token, std::vector<Bytes>& out) {
    if (token == 0) return;
    if (pairing_.discovery && token == pairing_.discovery_token) {
        pairing_.discovery = false;
        pairing_.discovery_token = 0;
        out.push_back(short_notification(0x53, 0x01, 0x00));
    } else if (pairing_.lock && token == pairing_.lock_token) {
        pairing_.lock = false;
        pairing_.lock_token = 0;
        out.push_back(short_notification(0x4A, 0x00, 0x00));
    } else if (pairing_.attempt && token == pairing_.attempt_token) {
        finish_attempt(pairing_error::Timeout, out);
    }
}

// Adds the receiver's view of the slot to the device's own state, replacing "slot" or "online" if
// the device reports such keys itself.
json ReceiverModel::slot_state(std::uint8_t number) const {
    const Slot* s = slot(number);
    if (!s) fail("device_index", "no device is paired in slot " + std::to_string(number));
    json out = s->device->state();
    out["slot"] = s->number;
    out["online"] = s->online;
    return out;
}

}  // namespace velmora::sim::detail
