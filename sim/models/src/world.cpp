/*
 * Simulates HID interfaces in memory: fixtures describe them, handles write reports to them, and
 * answers, injected reports and hot-plug events come back through callbacks. A write passes the
 * fault rules and then the receiver or device model; its answers are queued at once or handed to
 * the scheduler, which also runs the model's timers. One core mutex guards nodes, models, faults,
 * trace and queue, and functions ending in `_locked` expect it held. Calls that queue something
 * release the mutex and then call pump(), which runs the callbacks unlocked. Each plugging gets a
 * new id, by which objects from an earlier one know they are stale.
 */
#include "velmora/sim/world.hpp"

#include <algorithm>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "device.hpp"
#include "json_util.hpp"
#include "receiver.hpp"

namespace velmora::sim {

// Only Message carries its own text. The return after the switch covers a `kind` value outside the
// listed cases.
std::string HidError::display() const {
    switch (kind) {
        case Kind::Disconnected:
            return "disconnected";
        case Kind::NotConnected:
            return "not connected";
        case Kind::Message:
            return message;
    }
    return message;
}

// Writes two lowercase digits per byte, high nibble first, with no prefix or separators: 0x4A
// becomes "4a".
std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

// Accepts either case, but no spaces or "0x" prefix. An odd length or a foreign character gives
// nullopt, while empty text is valid and gives empty bytes. Example: "4A" yields the nibbles 4 and
// 10, and 4 << 4 | 10 is 0x4A.
std::optional<Bytes> from_hex(std::string_view text) {
    if (text.size() % 2) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

// Only joins the build-time directory and the name; a missing file shows up when the caller tries
// to open it.
std::filesystem::path bundled_fixture(std::string_view file_name) {
    return std::filesystem::path(VELMORA_SIM_FIXTURES_DIR) / file_name;
}

namespace detail {

// Where one open's or one hot-plug subscriber's reports go. Deliveries hold `mutex` while the
// sink runs, so closing waits for a running delivery (recursive: a sink may close itself).
struct SinkSlot {
    std::recursive_mutex mutex;
    // Set under `mutex` by the owner's destructor. A queued delivery that still holds this slot
    // checks it before calling the sink.
    bool closed = false;
    InputSink input;
    HotplugSink hotplug;
};

// One configured interface. It outlives unplugging, so the model's state and the faults are still
// there when it is plugged in again. At most one of `receiver` and `device` is set; with neither,
// requests get no answer.
struct Node {
    std::string key;
    InterfaceInfo base;  // id 0
    bool long_only = false;
    std::unique_ptr<ReceiverModel> receiver;
    std::unique_ptr<DeviceModel> device;

    std::shared_ptr<Interface> current;  // null while unplugged
    // The slots of the open handles, shared with queued deliveries. Emptied at each plug and
    // unplug, so reports queued later do not reach handles from an earlier plugging.
    std::vector<std::shared_ptr<SinkSlot>> opens;
    Faults faults;
    // Keyed by device index, with error rules tried before those in `faults`. Index 0xFF stands
    // for a receiver's own registers or for a direct device.
    std::map<std::uint8_t, Faults> device_faults;
};

struct Outgoing {
    Duration delay{0};
    std::vector<Bytes> reports;
};

// There is a reference cycle while something is plugged: the core owns the nodes, a node its
// current Interface, and that Interface the core. Unplugging or World's destructor breaks it.
// Scheduled tasks get weak references made from `this`, so a late timer does not keep the core
// alive.
struct Core : std::enable_shared_from_this<Core> {
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<Node>> nodes;
    std::uint64_t next_id = 1;
    std::deque<TraceEntry> trace;
    std::size_t trace_bytes = 0;  // report bytes held by `trace`
    std::size_t trace_limit = 100000;
    // The default is 4 << 20 = 4,194,304 report bytes; World's constructor replaces it with the
    // value from its options.
    std::size_t trace_byte_limit = std::size_t{4} << 20;
    std::shared_ptr<Scheduler> scheduler;
    std::vector<std::shared_ptr<SinkSlot>> hotplug;

    // Reports and hot-plug events share this one queue, so a Removed event runs after the reports
    // queued before it.
    std::deque<std::function<void()>> pending;
    bool draining = false;

    // --- delivery (callers hold `mutex` for the *_locked functions) ---

    void deliver_locked(const Node& node, Bytes report) {
        // A copy of the list, so the delivery can walk it without the core mutex while handles
        // open and close. A handle opened after this point does not get the report; one closed
        // before the delivery runs is skipped through `closed`.
        auto targets = node.opens;
        pending.push_back([targets = std::move(targets), report = std::move(report)] {
            for (const auto& slot : targets) {
                std::lock_guard lock(slot->mutex);
                if (!slot->closed && slot->input) slot->input(report);
            }
        });
    }

    void hotplug_locked(HotplugEvent event) {
        auto targets = hotplug;
        pending.push_back([targets = std::move(targets), event = std::move(event)] {
            for (const auto& slot : targets) {
                std::lock_guard lock(slot->mutex);
                if (!slot->closed && slot->hotplug) slot->hotplug(event);
            }
        });
    }

    // Runs queued deliveries outside the lock, in order. Only one thread drains at a time;
    // others (and re-entrant calls from inside a sink) leave their work to it.
    void pump() {
        std::unique_lock lock(mutex);
        // A caller that leaves here may return before its own reports have been delivered. Its
        // work is not lost: the draining thread tests for an empty queue and clears `draining`
        // under one hold of the mutex, so it sees whatever was queued before this check.
        if (draining) return;
        draining = true;
        while (!pending.empty()) {
            auto task = std::move(pending.front());
            pending.pop_front();
            lock.unlock();
            try {
                task();
            } catch (...) {
                // A sink that throws loses that report; the world goes on.
            }
            // Frees the captured slots before relocking. This may be the last reference to a sink,
            // and destroying it can run code that needs the core mutex.
            task = nullptr;
            lock.lock();
        }
        draining = false;
    }

    // --- interfaces ---

    void plug_locked(const std::shared_ptr<Node>& node) {
        // The caller makes sure the node is not plugged already. Ids count up and are not reused:
        // an interface first plugged as 1 may come back as 2, and a handle that remembers 1 then
        // reports disconnected.
        InterfaceInfo info = node->base;
        info.id = next_id++;
        node->current = std::shared_ptr<Interface>(new Interface(shared_from_this(), node, info));
        node->opens.clear();
        hotplug_locked({HotplugEvent::Kind::Added, info});
    }

    void unplug_locked(Node& node) {
        if (!node.current) return;
        // Built before the reset, because the id of this plugging lives only in `current`; `base`
        // keeps id 0.
        HotplugEvent event{HotplugEvent::Kind::Removed, node.current->info()};
        node.current.reset();
        node.opens.clear();
        hotplug_locked(std::move(event));
    }

    // A key finds a node whether it is plugged or not, while an id finds only a plugged one. If
    // both are given, the first node that matches either of them wins.
    std::shared_ptr<Node> resolve_locked(const Target& target) const {
        for (const auto& node : nodes) {
            if (target.key && node->key == *target.key) return node;
            if (target.id && node->current && node->current->info().id == *target.id) return node;
        }
        return nullptr;
    }

    std::expected<std::shared_ptr<Node>, std::string> require_locked(const Target& target) const {
        if (auto node = resolve_locked(target)) return node;
        if (target.key) return std::unexpected("no interface with key \"" + *target.key + "\"");
        if (target.id)
            return std::unexpected("no plugged interface with id " + std::to_string(*target.id));
        return std::unexpected("no interface named (give \"id\" or \"key\")");
    }

    void record_locked(std::uint64_t id, std::span<const std::uint8_t> report) {
        trace.push_back({id, Bytes(report.begin(), report.end())});
        trace_bytes += report.size();
        // The newest entry stays, however large.
        while (trace.size() > 1 && (trace.size() > trace_limit || trace_bytes > trace_byte_limit)) {
            trace_bytes -= trace.front().data.size();
            trace.pop_front();
        }
    }

    // --- requests ---

    // The rule a request matches (used up by `times`): its code, or silence.
    struct Taken {
        std::uint8_t code = 0;
        bool silent = false;
    };
    // Walks the rules in order. A matching rule with `skip` left uses one up and lets the search
    // go on to later rules; otherwise it wins. With skip 2 and times 1, the first two matching
    // requests pass this rule, the third is hit and the rule is erased. A `times` of 0 or less is
    // not counted down, so such a rule stays.
    static std::optional<Taken> take_rule(std::vector<ErrorRule>& rules, bool hidpp20,
                                          std::optional<std::uint16_t> feature,
                                          std::uint8_t function, std::uint8_t sub, std::uint8_t reg,
                                          std::uint8_t param) {
        for (auto it = rules.begin(); it != rules.end(); ++it) {
            bool match;
            if (it->feature) {
                // An empty `feature` does not equal a set one, so a request without a known
                // feature id misses the feature rules.
                match = hidpp20 && feature == it->feature &&
                        (!it->function || *it->function == function);
            } else if (it->reg) {
                match = !hidpp20 && *it->reg == reg && (!it->sub_id || *it->sub_id == sub) &&
                        (!it->param || *it->param == param);
            } else {
                // A rule with neither a feature nor a register hits requests of both protocol
                // kinds.
                match = true;
            }
            if (!match) continue;
            if (it->skip > 0) {
                --it->skip;
                continue;
            }
            // Copied first, because the erase below destroys the rule.
            const Taken taken{it->code, it->silent};
            if (it->times > 0 && --it->times == 0) rules.erase(it);
            return taken;
        }
        return std::nullopt;
    }

    // Turns one written report into its answers and their delay. The order is lighting reports,
    // format checks, silence, forced errors, the model, and last the faults that reshape answers.
    // An empty result means that nothing is sent; the caller cannot tell a dropped request from
    // one the model left unanswered.
    Outgoing process_locked(Node& node, std::span<const std::uint8_t> report) {
        Outgoing out;
        if (report.empty()) return out;
        const std::uint8_t rid = report[0];
        // Handled before the fault lookup, so silence, delays and error rules do not touch these
        // reports.
        if (rid == 0x12 && report.size() == 64) {
            // 64-byte HID++ reports (per-key lighting) are applied and never answered.
            DeviceModel* target = nullptr;
            if (node.receiver)
                target = node.receiver->reachable_device(report[1]);
            else if (node.device && report[1] == 0xFF)
                target = node.device.get();
            if (target) target->raw_report(report);
            return out;
        }
        // Anything but a 7-byte 0x10 or a 20-byte 0x11 report is dropped here. The code below
        // reads up to report[4] and relies on this.
        if (!((rid == 0x10 && report.size() == 7) || (rid == 0x11 && report.size() == 20)))
            return out;
        if (rid == 0x10 && node.long_only) return out;
        if (!node.receiver && !node.device) return out;

        const std::uint8_t index = report[1];
        Faults* dev = nullptr;
        if (auto it = node.device_faults.find(index); it != node.device_faults.end())
            dev = &it->second;
        if (node.faults.silent || (dev && dev->silent)) return out;
        // The two delays add up: 50 ms on the interface and 20 ms on the device make 70 ms.
        out.delay = node.faults.delay + (dev ? dev->delay : Duration::zero());

        // What the request addresses, for forced errors.
        DeviceModel* target = nullptr;
        bool registers = false;
        if (node.receiver) {
            if (index == 0xFF)
                registers = true;
            else
                target = node.receiver->reachable_device(index);
        } else if (index == 0xFF) {
            target = node.device.get();
        } else {
            return out;  // a direct device answers only its own index
        }
        // Neither is set for a receiver index without a reachable device. Forced errors are then
        // skipped, and the receiver model decides what to answer.
        if (registers || target) {
            bool hidpp20 = target && target->hidpp20();
            auto feature = target ? target->feature_id_at(report[2]) : std::nullopt;
            std::optional<Taken> code;
            // The same bytes serve both protocols: report[2] is the feature index or the sub id,
            // and report[3] holds the function in its high nibble (0x3A gives 3) or is the
            // register. The interface's rules are tried, and used up, only when no device rule
            // hits.
            if (dev)
                code = take_rule(dev->errors, hidpp20, feature, report[3] >> 4, report[2],
                                 report[3], report[4]);
            if (!code)
                code = take_rule(node.faults.errors, hidpp20, feature, report[3] >> 4, report[2],
                                 report[3], report[4]);
            if (code && code->silent) return Outgoing{};
            if (code) {
                out.reports.push_back(target ? target->error_reply(report, code->code)
                                             : error10(report, code->code));
            }
        }
        // A forced error takes the model's place: the request does not reach the model, so its
        // state stays as it was. The same is true of a silent rule, which has returned above.
        if (out.reports.empty()) {
            if (node.receiver)
                node.receiver->handle(report, out.reports);
            else
                node.device->handle(report, out.reports);
        }

        // Chosen field by field: a device may override the report id while the length still comes
        // from the interface.
        auto report_id = dev && dev->report_id ? dev->report_id : node.faults.report_id;
        auto length = dev && dev->length ? dev->length : node.faults.length;
        for (auto& r : out.reports) {
            // An interface without short reports gets its short answers widened: 7 bytes become
            // 20, padded with zeros. The faults follow, so a forced id or length has the last
            // word; a length of 5 cuts the answer to 5 bytes.
            if (node.long_only && r[0] == 0x10) {
                r[0] = 0x11;
                r.resize(20, 0);
            }
            if (report_id) r[0] = *report_id;
            if (length) r.resize(*length, 0);
        }
        return out;
    }

    // Immediate answers join the queue here. Delayed ones pick their handles when the timer runs,
    // so a handle opened during the delay gets them as well. A non-empty delayed answer needs a
    // plugged node, because the id is read from `current`.
    void send_locked(const std::shared_ptr<Node>& node, Outgoing out) {
        if (out.reports.empty()) return;
        if (out.delay <= Duration::zero()) {
            for (auto& r : out.reports) deliver_locked(*node, std::move(r));
            return;
        }
        std::uint64_t id = node->current->info().id;
        std::weak_ptr<Core> weak = weak_from_this();
        std::weak_ptr<Node> weak_node = node;
        scheduler->schedule(out.delay,
                            [weak, weak_node, id, reports = std::move(out.reports)]() mutable {
                                auto core = weak.lock();
                                auto node = weak_node.lock();
                                if (!core || !node) return;
                                {
                                    std::lock_guard lock(core->mutex);
                                    if (!node->current || node->current->info().id != id)
                                        return;  // unplugged since
                                    for (auto& r : reports)
                                        core->deliver_locked(*node, std::move(r));
                                }
                                // Placed after the locked block, because pump() takes the same
                                // non-recursive mutex.
                                core->pump();
                            });
    }

    // Schedules the timers a receiver model asked for (discovery, pairing lock, pairing).
    void arm_timers_locked(const std::shared_ptr<Node>& node) {
        if (!node->receiver) return;
        auto timers = node->receiver->take_timers();
        if (!node->current) return;
        // The task remembers this plugging's id. After a replug the ids differ, and what the timer
        // produces is not delivered to the new handles.
        std::uint64_t id = node->current->info().id;
        for (auto [delay, token] : timers) {
            std::weak_ptr<Core> weak = weak_from_this();
            std::weak_ptr<Node> weak_node = node;
            scheduler->schedule(delay, [weak, weak_node, id, token = token] {
                auto core = weak.lock();
                auto node = weak_node.lock();
                if (!core || !node) return;
                {
                    std::lock_guard lock(core->mutex);
                    std::vector<Bytes> out;
                    node->receiver->fire(token, out);
                    // Unplugged since: the model's state moves on, but nothing is heard.
                    if (!node->current || node->current->info().id != id) return;
                    for (auto& r : out) core->deliver_locked(*node, std::move(r));
                    // Firing may ask for further timers; without this call they would wait until
                    // the next write or pairing step.
                    core->arm_timers_locked(node);
                }
                core->pump();
            });
        }
    }

    // The device answering at a device index of a plugged interface.
    std::expected<DeviceModel*, std::string> device_locked(const Node& node,
                                                           std::uint8_t index) const {
        if (!node.current) return std::unexpected("\"" + node.key + "\" is not plugged");
        if (node.receiver) {
            // Tried in this order so that the error text can tell a paired but offline slot from
            // an index with no device.
            if (auto* d = node.receiver->reachable_device(index)) return d;
            if (node.receiver->paired_device(index))
                return std::unexpected("slot " + std::to_string(index) + " is offline");
        } else if (node.device && index == 0xFF) {
            return node.device.get();
        }
        return std::unexpected("\"" + node.key + "\" has no device at index " +
                               std::to_string(index));
    }

    // --- fixtures ---

    static std::shared_ptr<Node> parse_interface(const json& value, const std::string& path,
                                                 bool& plugged) {
        // Builds a node without touching a core. Whether to plug it comes back through `plugged`,
        // because plugging needs an id and the core mutex.
        Obj obj(value, path);
        auto node = std::make_shared<Node>();
        node->key = obj.str("key");
        if (node->key.empty()) fail(obj.path("key"), "must not be empty");
        node->base.key = node->key;
        node->base.name = obj.opt_str("name").value_or("");
        node->base.manufacturer = obj.opt_str("manufacturer");
        node->base.serial = obj.opt_str("serial");
        node->base.vendor_id =
            static_cast<std::uint16_t>(obj.opt_uint("vendor_id", 0xFFFF).value_or(0x046D));
        // Has no default, unlike the vendor id. It is read before the receiver is built, because
        // it helps to choose the receiver kind.
        node->base.product_id = static_cast<std::uint16_t>(obj.uint("product_id", 0xFFFF));
        node->base.usage_page =
            static_cast<std::uint16_t>(obj.opt_uint("usage_page", 0xFFFF).value_or(0xFF00));
        node->base.usage =
            static_cast<std::uint16_t>(obj.opt_uint("usage", 0xFFFF).value_or(0x0002));
        // An explicit setting wins. Without one, usage page 0xFF43 together with usage 0x0202
        // means long reports only.
        node->long_only =
            obj.opt_bool("long_reports_only")
                .value_or(node->base.usage_page == 0xFF43 && node->base.usage == 0x0202);
        plugged = obj.opt_bool("plugged").value_or(true);
        const json* receiver = obj.get("receiver");
        const json* device = obj.get("device");
        if (receiver && device) fail(path, "give either \"receiver\" or \"device\", not both");
        if (receiver)
            node->receiver =
                ReceiverModel::from_json(*receiver, obj.path("receiver"), node->base.product_id);
        if (device) node->device = DeviceModel::from_json(*device, obj.path("device"));
        obj.done();
        return node;
    }

    // Parses the whole fixture before the caller swaps anything in, so a fixture with an error
    // leaves the current nodes as they were. Without an "interfaces" list the result is an empty
    // world.
    static std::vector<std::pair<std::shared_ptr<Node>, bool>> parse_fixture(const json& fixture) {
        Obj obj(fixture, "");
        obj.opt_str("description");
        std::vector<std::pair<std::shared_ptr<Node>, bool>> out;
        if (const json* list = obj.get("interfaces")) {
            if (!list->is_array()) fail("interfaces", "expected an array");
            for (std::size_t i = 0; i < list->size(); ++i) {
                bool plugged = true;
                auto node =
                    parse_interface((*list)[i], "interfaces[" + std::to_string(i) + "]", plugged);
                // Keys must be unique, because lookups return the first node that matches and a
                // second one could not be reached by key.
                for (const auto& [other, _] : out)
                    if (other->key == node->key)
                        fail("interfaces[" + std::to_string(i) + "].key",
                             "\"" + node->key + "\" is used twice");
                out.emplace_back(std::move(node), plugged);
            }
        }
        obj.done();
        return out;
    }
};

}  // namespace detail

using detail::Core;
using detail::DeviceModel;
using detail::FixtureError;
using detail::json;

// --- Handle ---------------------------------------------------------------------------------

Handle::Handle(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::Node> node,
               std::shared_ptr<detail::SinkSlot> slot, InterfaceInfo info)
    : core_(std::move(core)),
      node_(std::move(node)),
      slot_(std::move(slot)),
      info_(std::move(info)) {}

// Unless this runs inside the sink itself, the first lock waits for a running delivery to finish.
// After that the sink is not called again, even by deliveries already queued.
Handle::~Handle() {
    {
        std::lock_guard lock(slot_->mutex);
        slot_->closed = true;
    }
    // Taken after the slot mutex is released. A sink runs with its slot locked and may call
    // write(), which takes the core mutex, so locking a slot while holding the core mutex could
    // deadlock. The erase finds nothing if the interface was unplugged in the meantime.
    std::lock_guard lock(core_->mutex);
    std::erase(node_->opens, slot_);
}

// Success means only that this plugging is still current. A malformed or unanswered report also
// returns success, and it lands in the trace too.
std::expected<void, HidError> Handle::write(std::span<const std::uint8_t> report) {
    {
        std::lock_guard lock(core_->mutex);
        if (!node_->current || node_->current->info().id != info_.id)
            return std::unexpected(HidError::disconnected());
        core_->record_locked(info_.id, report);
        core_->send_locked(node_, core_->process_locked(*node_, report));
        core_->arm_timers_locked(node_);
    }
    // Unless another pump is running, immediate answers reach the sinks on this thread before
    // write() returns. A sink must therefore expect calls from inside the write.
    core_->pump();
    return {};
}

// --- Interface ------------------------------------------------------------------------------

Interface::Interface(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::Node> node,
                     InterfaceInfo info)
    : core_(std::move(core)), node_(std::move(node)), info_(std::move(info)) {}

bool Interface::plugged() const {
    std::lock_guard lock(core_->mutex);
    // The id is compared as well: after a replug the node has a new Interface, and this older one
    // goes on reporting false.
    return node_->current && node_->current->info().id == info_.id;
}

std::expected<std::unique_ptr<Handle>, HidError> Interface::open(InputSink sink) {
    std::lock_guard lock(core_->mutex);
    if (!node_->current || node_->current->info().id != info_.id)
        return std::unexpected(HidError::not_connected());
    // A negative count makes each open fail. A positive one goes down by one per refused open, so
    // 2 gives two failures and then success. An unplugged interface has already returned above and
    // uses none up.
    if (node_->faults.open_failures != 0) {
        if (node_->faults.open_failures > 0) --node_->faults.open_failures;
        return std::unexpected(HidError::text(node_->faults.open_error));
    }
    auto slot = std::make_shared<detail::SinkSlot>();
    slot->input = std::move(sink);
    // Node and handle share the slot; the handle's destructor removes it from this list.
    node_->opens.push_back(slot);
    return std::unique_ptr<Handle>(new Handle(core_, node_, std::move(slot), info_));
}

// --- HotplugSubscription --------------------------------------------------------------------

HotplugSubscription::HotplugSubscription(std::shared_ptr<detail::Core> core,
                                         std::shared_ptr<detail::SinkSlot> slot)
    : core_(std::move(core)), slot_(std::move(slot)) {}

// Follows the same order as Handle's destructor: close the slot, release its mutex, then take the
// core mutex.
HotplugSubscription::~HotplugSubscription() {
    {
        std::lock_guard lock(slot_->mutex);
        slot_->closed = true;
    }
    std::lock_guard lock(core_->mutex);
    std::erase(core_->hotplug, slot_);
}

// --- World ----------------------------------------------------------------------------------

World::World(WorldOptions options) : core_(std::make_shared<Core>()) {
    // Only a scheduler made here is shut down by the destructor; one passed in through the options
    // is left alone.
    if (!options.scheduler) {
        owned_scheduler_ = std::make_shared<ThreadScheduler>();
        options.scheduler = owned_scheduler_;
    }
    core_->scheduler = std::move(options.scheduler);
    // At least 1, in line with record_locked(), which keeps the newest entry whatever the limits
    // are.
    core_->trace_limit = std::max<std::size_t>(options.trace_limit, 1);
    core_->trace_byte_limit = options.trace_byte_limit;
}

// The core mutex must not be held during the shutdown, because that joins the timer thread, and a
// task there may be waiting for the mutex.
World::~World() {
    // Stop the timer first: its tasks only hold weak references to the core.
    if (auto* timer = dynamic_cast<ThreadScheduler*>(owned_scheduler_.get())) timer->shutdown();
    // Interfaces point back at the core: break the cycle. Handles still held fail from now on.
    std::lock_guard lock(core_->mutex);
    for (auto& node : core_->nodes) {
        node->current.reset();
        node->opens.clear();
    }
    core_->nodes.clear();
    core_->hotplug.clear();
    core_->pending.clear();
}

std::expected<void, std::string> World::load(const nlohmann::json& fixture) {
    std::vector<std::pair<std::shared_ptr<detail::Node>, bool>> parsed;
    try {
        parsed = Core::parse_fixture(fixture);
    } catch (const FixtureError& e) {
        return std::unexpected(e.what());
    }
    {
        // One lock covers the whole swap, so no other thread sees a half-loaded world. Removed
        // events of the old nodes are queued ahead of Added events of the new ones, and ids go on
        // counting from where they were.
        std::lock_guard lock(core_->mutex);
        for (auto& node : core_->nodes) core_->unplug_locked(*node);
        core_->nodes.clear();
        for (auto& [node, plugged] : parsed) {
            core_->nodes.push_back(node);
            if (plugged) core_->plug_locked(node);
        }
    }
    core_->pump();
    return {};
}

std::expected<void, std::string> World::load_text(std::string_view json_text) {
    // The `false` turns parse exceptions off; bad text then gives a discarded value, which is
    // tested next.
    json value = json::parse(json_text, nullptr, false);
    if (value.is_discarded()) return std::unexpected("the fixture is not valid JSON");
    return load(value);
}

std::expected<void, std::string> World::load_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    auto result = load_text(text.str());
    if (!result) return std::unexpected(path.string() + ": " + result.error());
    return result;
}

// Returns plugged interfaces only, in node order; describe() lists the unplugged ones too.
std::vector<std::shared_ptr<Interface>> World::interfaces() const {
    std::lock_guard lock(core_->mutex);
    std::vector<std::shared_ptr<Interface>> out;
    for (const auto& node : core_->nodes)
        if (node->current) out.push_back(node->current);
    return out;
}

std::shared_ptr<Interface> World::find(std::uint64_t id) const {
    std::lock_guard lock(core_->mutex);
    for (const auto& node : core_->nodes)
        if (node->current && node->current->info().id == id) return node->current;
    return nullptr;
}

// Null stands for an unknown key as well as for an unplugged interface; describe() can tell the
// two apart.
std::shared_ptr<Interface> World::find_key(std::string_view key) const {
    std::lock_guard lock(core_->mutex);
    for (const auto& node : core_->nodes)
        if (node->key == key) return node->current;
    return nullptr;
}

nlohmann::json World::describe() const {
    std::lock_guard lock(core_->mutex);
    json out = json::array();
    for (const auto& node : core_->nodes) {
        out.push_back({{"key", node->key},
                       {"name", node->base.name},
                       {"plugged", node->current != nullptr},
                       {"id", node->current ? json(node->current->info().id) : json(nullptr)}});
    }
    return out;
}

std::expected<std::uint64_t, std::string> World::plug(std::string_view key) {
    std::uint64_t id;
    {
        std::lock_guard lock(core_->mutex);
        auto node = core_->resolve_locked(Target::by_key(std::string(key)));
        if (!node) return std::unexpected("no interface with key \"" + std::string(key) + "\"");
        if (node->current)
            return std::unexpected("\"" + std::string(key) + "\" is already plugged");
        core_->plug_locked(node);
        // Read before the lock ends, since another thread could unplug the node right after.
        id = node->current->info().id;
    }
    core_->pump();
    return id;
}

std::expected<std::uint64_t, std::string> World::plug_new(const nlohmann::json& interface_object) {
    std::shared_ptr<detail::Node> node;
    bool plugged = true;
    try {
        node = Core::parse_interface(interface_object, "interface", plugged);
    } catch (const FixtureError& e) {
        return std::unexpected(e.what());
    }
    // Stays 0 when the object asks not to be plugged. Real ids start at 1, so the two cannot be
    // confused.
    std::uint64_t id = 0;
    {
        std::lock_guard lock(core_->mutex);
        // Checked under the same lock as the insertion, so two calls with the same key cannot both
        // get in.
        if (core_->resolve_locked(Target::by_key(node->key)))
            return std::unexpected("interface.key: \"" + node->key + "\" is used already");
        core_->nodes.push_back(node);
        if (plugged) {
            core_->plug_locked(node);
            id = node->current->info().id;
        }
    }
    core_->pump();
    return id;
}

std::expected<void, std::string> World::unplug(const Target& target) {
    {
        std::lock_guard lock(core_->mutex);
        auto node = core_->require_locked(target);
        if (!node) return std::unexpected(node.error());
        if (!(*node)->current) return std::unexpected("\"" + (*node)->key + "\" is not plugged");
        core_->unplug_locked(**node);
    }
    core_->pump();
    return {};
}

std::expected<void, std::string> World::inject(const Target& target,
                                               std::span<const std::uint8_t> report) {
    {
        std::lock_guard lock(core_->mutex);
        auto node = core_->require_locked(target);
        if (!node) return std::unexpected(node.error());
        if (!(*node)->current) return std::unexpected("\"" + (*node)->key + "\" is not plugged");
        // Goes straight to the open handles: faults, delays and the trace do not apply to injected
        // reports.
        core_->deliver_locked(**node, Bytes(report.begin(), report.end()));
    }
    core_->pump();
    return {};
}

std::expected<void, std::string> World::set_link(const Target& target, std::uint8_t slot,
                                                 bool online) {
    {
        std::lock_guard lock(core_->mutex);
        auto node = core_->require_locked(target);
        if (!node) return std::unexpected(node.error());
        if (!(*node)->receiver)
            return std::unexpected("\"" + (*node)->key + "\" is not a receiver");
        Bytes notification;
        try {
            notification = (*node)->receiver->set_link(slot, online, "slot");
        } catch (const FixtureError& e) {
            return std::unexpected(e.what());
        }
        // The slot has changed by now even if the receiver is unplugged; in that case the
        // notification is dropped.
        if ((*node)->current) core_->deliver_locked(**node, std::move(notification));
    }
    core_->pump();
    return {};
}

std::expected<void, std::string> World::set_faults(const Target& target,
                                                   std::optional<std::uint8_t> device_index,
                                                   Faults faults) {
    std::lock_guard lock(core_->mutex);
    auto node = core_->require_locked(target);
    if (!node) return std::unexpected(node.error());
    // Replaces the old faults as a whole, so partly used rule counters are gone too. Default
    // faults for a device index remove its entry. The index is not checked against the paired
    // devices.
    if (device_index) {
        if (faults == Faults{})
            (*node)->device_faults.erase(*device_index);
        else
            (*node)->device_faults[*device_index] = std::move(faults);
    } else {
        (*node)->faults = std::move(faults);
    }
    return {};
}

// Covers unplugged nodes too, as faults otherwise survive a replug.
void World::clear_faults() {
    std::lock_guard lock(core_->mutex);
    for (auto& node : core_->nodes) {
        node->faults = {};
        node->device_faults.clear();
    }
}

std::expected<nlohmann::json, std::string> World::device_state(const Target& target,
                                                               std::uint8_t device_index) const {
    std::lock_guard lock(core_->mutex);
    auto node = core_->require_locked(target);
    if (!node) return std::unexpected(node.error());
    // Reads the model directly, so it also works while the interface is unplugged or a slot is
    // offline. A slot that is not paired throws, which becomes an error result here.
    try {
        if ((*node)->receiver)
            return device_index == 0xFF ? (*node)->receiver->state()
                                        : (*node)->receiver->slot_state(device_index);
        if ((*node)->device && device_index == 0xFF) return (*node)->device->state();
    } catch (const FixtureError& e) {
        return std::unexpected(e.what());
    }
    return std::unexpected("\"" + (*node)->key + "\" has no device at index " +
                           std::to_string(device_index));
}

std::expected<void, std::string> World::configure_feature(const Target& target,
                                                          std::uint8_t device_index,
                                                          std::uint16_t feature_id,
                                                          const nlohmann::json& values) {
    std::lock_guard lock(core_->mutex);
    auto node = core_->require_locked(target);
    if (!node) return std::unexpected(node.error());
    detail::DeviceModel* device = nullptr;
    // Being paired is enough here: an offline slot or an unplugged interface can be configured,
    // unlike in act(), which goes through device_locked().
    if ((*node)->receiver)
        device = (*node)->receiver->paired_device(device_index);
    else if (device_index == 0xFF)
        device = (*node)->device.get();
    if (!device)
        return std::unexpected("\"" + (*node)->key + "\" has no device at index " +
                               std::to_string(device_index));
    try {
        device->configure(feature_id, values, "values");
    } catch (const FixtureError& e) {
        return std::unexpected(e.what());
    }
    return {};
}

// True means that the model produced at least one report, not that a handle was open to receive
// it. If the action throws, reports collected up to then are discarded.
std::expected<bool, std::string> World::act(const Target& target, std::uint8_t device_index,
                                            const detail::DeviceAction& action) {
    bool sent = false;
    {
        std::lock_guard lock(core_->mutex);
        auto node = core_->require_locked(target);
        if (!node) return std::unexpected(node.error());
        auto device = core_->device_locked(**node, device_index);
        if (!device) return std::unexpected(device.error());
        std::vector<Bytes> out;
        try {
            (*device)->act(action, device_index, out);
        } catch (const FixtureError& e) {
            return std::unexpected(e.what());
        }
        sent = !out.empty();
        for (auto& r : out) core_->deliver_locked(**node, std::move(r));
    }
    core_->pump();
    return sent;
}

// This and the next two functions differ only in the action they build; act() does the lookup, the
// locking and the delivery.
std::expected<bool, std::string> World::press_control(const Target& target,
                                                      std::uint8_t device_index, std::uint16_t cid,
                                                      bool down) {
    return act(target, device_index, detail::ControlPress{cid, down});
}

std::expected<bool, std::string> World::move_pointer(const Target& target,
                                                     std::uint8_t device_index, std::int16_t dx,
                                                     std::int16_t dy) {
    return act(target, device_index, detail::PointerMove{dx, dy});
}

std::expected<bool, std::string> World::turn_thumbwheel(const Target& target,
                                                        std::uint8_t device_index,
                                                        ThumbwheelEvent event) {
    return act(target, device_index, event);
}

std::expected<void, std::string> World::notify(const Target& target, std::uint8_t device_index,
                                               std::uint16_t feature_id, std::uint8_t function,
                                               std::span<const std::uint8_t> params) {
    {
        std::lock_guard lock(core_->mutex);
        auto node = core_->require_locked(target);
        if (!node) return std::unexpected(node.error());
        auto device = core_->device_locked(**node, device_index);
        if (!device) return std::unexpected(device.error());
        Bytes report;
        // An error while building the report returns before anything is queued.
        try {
            report = (*device)->notification(feature_id, function, params, device_index);
        } catch (const FixtureError& e) {
            return std::unexpected(e.what());
        }
        core_->deliver_locked(**node, std::move(report));
    }
    core_->pump();
    return {};
}

std::expected<void, std::string> World::pairing(
    const Target& target,
    const std::function<void(detail::ReceiverModel&, std::vector<Bytes>&)>& step) {
    {
        // The step runs with the core mutex held, so it must not call back into World; that mutex
        // is not recursive.
        std::lock_guard lock(core_->mutex);
        auto node = core_->require_locked(target);
        if (!node) return std::unexpected(node.error());
        if (!(*node)->receiver)
            return std::unexpected("\"" + (*node)->key + "\" is not a receiver");
        if (!(*node)->current) return std::unexpected("\"" + (*node)->key + "\" is not plugged");
        std::vector<Bytes> out;
        // On an error the step's reports are discarded, and the timers it asked for are taken and
        // thrown away so that a later call does not arm them.
        try {
            step(*(*node)->receiver, out);
        } catch (const FixtureError& e) {
            (*node)->receiver->take_timers();
            return std::unexpected(e.what());
        }
        for (auto& r : out) core_->deliver_locked(**node, std::move(r));
        // Steps such as a device appearing can ask for timeouts; this hands them to the scheduler
        // while the interface is known to be plugged.
        core_->arm_timers_locked(*node);
    }
    core_->pump();
    return {};
}

// The lambda may capture by reference because pairing() runs it before returning. The same holds
// for the two functions below.
std::expected<void, std::string> World::appear(const Target& target, const nlohmann::json& device) {
    return pairing(target, [&](detail::ReceiverModel& r, std::vector<Bytes>& out) {
        r.appear(device, "device", out);
    });
}

std::expected<void, std::string> World::enter_passkey(const Target& target,
                                                      std::string_view digits) {
    return pairing(target, [&](detail::ReceiverModel& r, std::vector<Bytes>& out) {
        r.enter_passkey(digits, out);
    });
}

std::expected<void, std::string> World::report_pairing_error(const Target& target,
                                                             std::uint8_t code) {
    return pairing(target, [&](detail::ReceiverModel& r, std::vector<Bytes>& out) {
        r.report_error(code, out);
    });
}

// Returns a copy, so the caller can read it while writes on other threads go on.
std::vector<TraceEntry> World::trace() const {
    std::lock_guard lock(core_->mutex);
    return {core_->trace.begin(), core_->trace.end()};
}

void World::clear_trace() {
    std::lock_guard lock(core_->mutex);
    core_->trace.clear();
    // Has to go with the entries: a leftover sum would make record_locked() drop new entries too
    // early.
    core_->trace_bytes = 0;
}

// Reports later changes only. Interfaces that are plugged already are not announced; interfaces()
// lists those.
std::unique_ptr<HotplugSubscription> World::subscribe_hotplug(HotplugSink sink) {
    auto slot = std::make_shared<detail::SinkSlot>();
    slot->hotplug = std::move(sink);
    std::lock_guard lock(core_->mutex);
    core_->hotplug.push_back(slot);
    return std::unique_ptr<HotplugSubscription>(new HotplugSubscription(core_, std::move(slot)));
}

// --- faults from JSON -----------------------------------------------------------------------

std::expected<Faults, std::string> faults_from_json(const nlohmann::json& value) {
    try {
        detail::Obj obj(value, "faults");
        Faults f;
        f.silent = obj.opt_bool("silent").value_or(false);
        // The cap of 3,600,000 ms is one hour.
        f.delay = std::chrono::milliseconds(obj.opt_uint("delay_ms", 3'600'000).value_or(0));
        if (auto v = obj.opt_uint("report_id", 255)) f.report_id = static_cast<std::uint8_t>(*v);
        if (auto v = obj.opt_uint("length", 64)) f.length = static_cast<std::size_t>(*v);
        if (const json* v = obj.get("open_failures")) {
            // "always" becomes -1, which open() does not count down; a number is the count of
            // opens that fail.
            if (v->is_string() && v->get<std::string>() == "always")
                f.open_failures = -1;
            else
                f.open_failures =
                    static_cast<int>(detail::read_uint(*v, obj.path("open_failures"), 1'000'000));
        }
        if (auto v = obj.opt_str("open_error")) f.open_error = *v;
        if (const json* rules = obj.get("errors")) {
            if (!rules->is_array()) detail::fail(obj.path("errors"), "expected an array");
            for (std::size_t i = 0; i < rules->size(); ++i) {
                detail::Obj r((*rules)[i], obj.path("errors") + "[" + std::to_string(i) + "]");
                ErrorRule rule;
                if (auto v = r.opt_uint("feature", 0xFFFF))
                    rule.feature = static_cast<std::uint16_t>(*v);
                if (auto v = r.opt_uint("function", 15))
                    rule.function = static_cast<std::uint8_t>(*v);
                if (auto v = r.opt_uint("register", 255)) rule.reg = static_cast<std::uint8_t>(*v);
                if (auto v = r.opt_uint("sub_id", 255)) rule.sub_id = static_cast<std::uint8_t>(*v);
                if (auto v = r.opt_uint("param", 255)) rule.param = static_cast<std::uint8_t>(*v);
                rule.silent = r.opt_bool("silent").value_or(false);
                // A silent rule sends nothing, so its code is optional; other rules must give one.
                if (rule.silent)
                    rule.code = static_cast<std::uint8_t>(r.opt_uint("code", 255).value_or(0));
                else
                    rule.code = static_cast<std::uint8_t>(r.uint("code", 255));
                rule.skip = static_cast<int>(r.opt_uint("skip", 1'000'000).value_or(0));
                if (auto v = r.opt_uint("times", 1'000'000)) {
                    // 0 is refused because take_rule() would treat it as no limit.
                    if (*v == 0) detail::fail(r.path("times"), "must be at least 1");
                    rule.times = static_cast<int>(*v);
                }
                // take_rule() looks at the feature first and would ignore the register. The next
                // two checks likewise refuse fields that would have no effect. A rule with neither
                // feature nor register is allowed and matches any request.
                if (rule.feature && rule.reg)
                    detail::fail(r.path(), "give \"feature\" or \"register\", not both");
                if (rule.function && !rule.feature)
                    detail::fail(r.path("function"), "needs \"feature\"");
                if ((rule.sub_id || rule.param) && !rule.reg)
                    detail::fail(r.path(), "\"sub_id\" and \"param\" need \"register\"");
                r.done();
                f.errors.push_back(rule);
            }
        }
        obj.done();
        return f;
    } catch (const FixtureError& e) {
        return std::unexpected(e.what());
    }
}

}  // namespace velmora::sim
