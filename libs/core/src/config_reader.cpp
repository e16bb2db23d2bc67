/*
 * Turns the text of a TOML settings document into a Config, or into a ReaderError that tells what
 * was wrong and where. The text is first scanned for keys with too many dots, then parsed by
 * toml++, and the resulting tree is walked from the root by small readers that each turn one node
 * into one typed value. Records are described by constexpr field tables that a single generic
 * reader interprets, while maps, lists and enumerated names have generic readers of their own. The
 * first failure stops the walk; on its way out each enclosing table adds its key to the error's
 * path, and the innermost known position is kept. Some out-of-range or unknown values are replaced
 * instead of refused, and older binding fields are handed to a folding step once a device table
 * has been read.
 */
#include "config_reader.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <limits>
#include <vector>

#include "velmora/base/log.hpp"
#include "velmora/base/text.hpp"

namespace velmora::core::detail {
namespace {

using Node = toml::node;
using Kind = ReaderError::Kind;
// Result of a reader: the value, or the error that ended the read. Status is the same without a
// value, for readers that write into a record passed by reference.
template <class T>
using Read = std::expected<T, ReaderError>;
using Status = std::expected<void, ReaderError>;

constexpr std::string_view kSettingsTarget = "velmora_core::config::settings";

// Sets only the kind; the caller fills in the members that belong to that kind through error()
// before returning. The std::unexpected result converts to a Read of whatever type, so readers
// with different value types share it.
std::unexpected<ReaderError> fail(Kind kind) {
    ReaderError error;
    error.kind = kind;
    return std::unexpected(std::move(error));
}

std::optional<SourcePosition> position_of(const toml::source_region& region) {
    if (region.begin.line == 0) return std::nullopt;
    return SourcePosition{region.begin.line, region.begin.column};
}

bool is_date_time(const Node& node) {
    return node.is_date() || node.is_time() || node.is_date_time();
}

// The kind of value found, as type errors name it; tables and date-times count as maps.
std::string describe(const Node& node) {
    switch (node.type()) {
        case toml::node_type::integer:
            return fmt::format("integer `{}`", node.as_integer()->get());
        case toml::node_type::floating_point:
            return fmt::format("float `{}`", node.as_floating_point()->get());
        case toml::node_type::boolean:
            return fmt::format("boolean `{}`", node.as_boolean()->get());
        case toml::node_type::string:
            return "string " + base::debug_quoted(node.as_string()->get());
        case toml::node_type::array:
            return "array";
        // The default branch also takes dates, times and date-times, which read_record treats as
        // tables. read_map wants a different word for them and builds its error itself.
        default:
            return "map";
    }
}

// Shared by the readers for a node of the wrong type. No position is set here, because the
// enclosing table or array adds it with one of the locate functions.
std::unexpected<ReaderError> invalid_type(const Node& node, std::string expected) {
    auto error = fail(Kind::InvalidType);
    error.error().found = describe(node);
    error.error().expected = std::move(expected);
    return error;
}

// Adds the key of the failing value in front of the path and the innermost position.
void locate(ReaderError& error, const toml::key& key, const Node& value) {
    // Errors travel outwards, so each level inserts at the front. For brightness = 300 under
    // [devices.m1.lighting] the path grows from brightness to lighting, brightness and ends as
    // devices, m1, lighting, brightness.
    error.key_path.insert(error.key_path.begin(), std::string(key.str()));
    // A position set deeper in the tree is more exact and must survive, so it is filled in only
    // while empty. The value's place is preferred and the key's place is the fallback.
    if (!error.position) error.position = position_of(value.source());
    if (!error.position) error.position = position_of(key.source());
}

// For errors about the key itself, such as an unknown name: the position is that of the key, not
// of the value behind it.
void locate_key(ReaderError& error, const toml::key& key) {
    error.key_path.insert(error.key_path.begin(), std::string(key.str()));
    if (!error.position) error.position = position_of(key.source());
}

// Array elements add a position but no path entry, so the path of an error inside a list ends at
// the key that holds the list.
void locate_element(ReaderError& error, const Node& element) {
    if (!error.position) error.position = position_of(element.source());
}

// toml++ keeps tables sorted; records are read in the order the keys stand in the file.
using Entry = std::pair<const toml::key*, const Node*>;
// The entries point into the table, which must outlive the returned vector. The order decides
// which of several errors is reported, and which value stays when two keys of a map read as the
// same map key.
std::vector<Entry> file_order(const toml::table& table) {
    std::vector<Entry> entries;
    entries.reserve(table.size());
    for (auto&& [key, value] : table) entries.emplace_back(&key, &value);
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.first->source().begin < b.first->source().begin;
    });
    return entries;
}

// ---------------------------------------------------------------------------------------
// Scalars

Read<bool> read_bool(const Node& node) {
    if (auto* value = node.as_boolean()) return value->get();
    return invalid_type(node, "a boolean");
}

Read<std::string> read_string(const Node& node) {
    if (auto* value = node.as_string()) return value->get();
    return invalid_type(node, "a string");
}

template <class T>
constexpr std::string_view integer_type_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>)
        return "an unsigned 8-bit integer";
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return "an unsigned 16-bit integer";
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return "an unsigned 32-bit integer";
    else
        return "a signed 32-bit integer";
}

// TOML integers are signed 64-bit, so the range is checked before narrowing. As std::uint8_t, 255
// is read and 300 gives InvalidValue with number 300. A float is a type error even when it is
// whole, such as 3.0.
template <class T>
Read<T> read_int(const Node& node) {
    auto* value = node.as_integer();
    if (value == nullptr) return invalid_type(node, std::string(integer_type_name<T>()));
    const std::int64_t v = value->get();
    // Both limits are widened to std::int64_t so that the comparison is signed on both sides. With
    // an unsigned limit of equal or greater width a negative value could be converted and slip
    // past.
    if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        auto error = fail(Kind::InvalidValue);
        error.error().number = v;
        error.error().expected = std::string(integer_type_name<T>());
        return error;
    }
    return static_cast<T>(v);
}

// ---------------------------------------------------------------------------------------
// Enumerated values: a name, or a one-entry table holding the name over an empty payload.

bool is_empty_payload(const Node& node) {
    // Only an empty table or an empty array counts as no payload; an empty string or a zero does
    // not.
    if (auto* table = node.as_table()) return table->empty();
    if (auto* array = node.as_array()) return array->empty();
    return false;
}

// Carries the text found and the complete list of accepted names, so that a message can offer the
// alternatives. Both are copied, since the text usually points into the parsed tree.
std::unexpected<ReaderError> unknown_variant(std::string_view text,
                                             std::span<const std::string_view> names) {
    auto error = fail(Kind::UnknownVariant);
    error.error().detail = std::string(text);
    error.error().accepted.assign(names.begin(), names.end());
    return error;
}

// Matching is exact, including case. The index is the result that counts, because read_enum_as
// turns it into the enumerator.
std::optional<std::size_t> find_name(std::span<const std::string_view> names,
                                     std::string_view text) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == text) return i;
    return std::nullopt;
}

// Returns the position of the name in names. With the names free and ratchet, both "ratchet" and {
// ratchet = {} } give 1, while { ratchet = 1 } fails with NonEmptyPayload.
Read<std::size_t> read_enum(const Node& node, std::span<const std::string_view> names) {
    if (auto* text = node.as_string()) {
        if (auto index = find_name(names, text->get())) return *index;
        return unknown_variant(text->get(), names);
    }
    if (auto* table = node.as_table()) {
        // With no entry there is no name to read, and with several the choice would be ambiguous.
        // The check also has to come before begin() is dereferenced below.
        if (table->size() != 1) {
            auto error = fail(Kind::WrongEntryCount);
            error.error().number = static_cast<std::int64_t>(table->size());
            return error;
        }
        const auto first = table->begin();
        const toml::key& key = first->first;
        const Node& value = first->second;
        auto index = find_name(names, key.str());
        if (!index) {
            auto error = unknown_variant(key.str(), names);
            // The key is added here because this table's only entry is known only at this level;
            // callers add just the keys further out.
            locate_key(error.error(), key);
            return error;
        }
        if (!is_empty_payload(value)) {
            auto error = fail(Kind::NonEmptyPayload);
            error.error().detail = std::string(key.str());
            locate(error.error(), key, value);
            return error;
        }
        return *index;
    }
    auto error = fail(Kind::NotStringOrTable);
    error.error().found = describe(node);
    return error;
}

// The index is cast straight to E, so the order of names must follow the enumerator values 0, 1, 2
// and so on. Adding or moving a name without the same change in the enum shifts the meaning of
// stored settings.
template <class E, std::size_t N>
Read<E> read_enum_as(const Node& node, const std::array<std::string_view, N>& names) {
    auto index = read_enum(node, names);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<E>(*index);
}

// ---------------------------------------------------------------------------------------
// Records: keyed from a table, positional from an array, a date-time as a table holding only
// a private key (so: the first required field missing, or all defaults).

enum class Presence {
    // Must be present in the keyed and in the positional form.
    Required,
    // May be absent in both forms, and the field then keeps the value the record started with. A
    // value that is present but wrong still fails the whole record.
    Default,
    // Absent key gives none, but the positional form needs the element.
    KeyedOptional,
};

// One row of a record's description: the key, what its absence means, and a function that stores
// the value. The plain function pointer lets lambdas without captures sit in a constexpr table.
template <class R>
struct FieldDef {
    std::string_view key;
    Presence presence;
    Status (*read)(const Node&, R&);
};

// The order of fields is part of the format, since array element i is read by fields[i]; moving a
// row changes how positional records are read. The record starts from the defaults of R and is
// returned only if each step succeeds, so a half-filled one never reaches the caller.
template <class R, std::size_t N>
Read<R> read_record(const Node& node, std::string_view what,
                    const std::array<FieldDef<R>, N>& fields, R record = {}) {
    const auto missing_required = [&](const std::bitset<N>& seen) -> Status {
        // Fields are checked in table order, so when several are absent the first row is the one
        // named. The error has no position of its own and gets that of the enclosing value from
        // the caller.
        for (std::size_t i = 0; i < N; ++i) {
            if (fields[i].presence == Presence::Required && !seen[i]) {
                auto error = fail(Kind::MissingField);
                error.error().detail = std::string(fields[i].key);
                return error;
            }
        }
        return {};
    };

    if (auto* table = node.as_table()) {
        std::bitset<N> seen;
        // A key that matches no row is skipped without an error, so settings with unknown keys
        // still load. A bad value therefore fails only under a known key.
        for (auto [key, value] : file_order(*table)) {
            const std::string_view name = key->str();
            for (std::size_t i = 0; i < N; ++i) {
                if (fields[i].key != name) continue;
                if (auto read = fields[i].read(*value, record); !read) {
                    locate(read.error(), *key, *value);
                    return std::unexpected(std::move(read.error()));
                }
                seen.set(i);
                break;
            }
        }
        // Runs after all present keys were read, so a bad value is reported ahead of a missing
        // field.
        if (auto status = missing_required(seen); !status)
            return std::unexpected(std::move(status.error()));
        return record;
    }
    // Positional form: a KeyCombo written as [2, 30] gets modifiers 2, key_code 30 and the default
    // display. Elements beyond the N-th are ignored.
    if (auto* array = node.as_array()) {
        for (std::size_t i = 0; i < N; ++i) {
            if (i >= array->size()) {
                // Only Default rows may run past the end of the array; a KeyedOptional row fails
                // here although its key may be left out of a table. For a KeyCombo, [2] ends at i
                // = 1 with number 1 and "the KeyCombo record with 3 fields" as the expectation.
                if (fields[i].presence == Presence::Default) continue;
                auto error = fail(Kind::InvalidLength);
                error.error().number = static_cast<std::int64_t>(i);
                error.error().expected = fmt::format("{} with {} fields", what, N);
                return error;
            }
            const Node& element = *array->get(i);
            if (auto read = fields[i].read(element, record); !read) {
                locate_element(read.error(), element);
                return std::unexpected(std::move(read.error()));
            }
        }
        return record;
    }
    if (is_date_time(node)) {
        // None of the fields can have been seen, so an empty set is passed: a record with a
        // Required field fails, and one made up of optional fields comes back with its defaults.
        if (auto status = missing_required({}); !status)
            return std::unexpected(std::move(status.error()));
        return record;
    }
    return invalid_type(node, std::string(what));
}

// Stores a reader's value into a field.
template <class T, class U>
Status store(Read<T> read, U& field) {
    // The field is assigned only on success. T and U may differ, which lets a plain value be
    // stored into an optional field.
    if (!read) return std::unexpected(std::move(read.error()));
    field = std::move(*read);
    return {};
}

// ---------------------------------------------------------------------------------------
// Maps and lists

template <class K, class V, class KeyReader, class ValueReader>
Read<std::map<K, V>> read_map(const Node& node, KeyReader read_key, ValueReader read_value) {
    auto* table = node.as_table();
    if (table == nullptr) {
        // describe would call a date-time a map, and the message would then read as found map,
        // expected a map. Here it is named for what it is.
        if (is_date_time(node)) {
            auto error = fail(Kind::InvalidType);
            error.error().found = "date-time";
            error.error().expected = "a map";
            return error;
        }
        return invalid_type(node, "a map");
    }
    std::map<K, V> out;
    for (auto [key, value] : file_order(*table)) {
        // The key is converted first, so an unknown key is reported even when its value is bad
        // too.
        Read<K> k = read_key(key->str());
        if (!k) {
            locate_key(k.error(), *key);
            return std::unexpected(std::move(k.error()));
        }
        Read<V> v = read_value(*value);
        if (!v) {
            locate(v.error(), *key, *value);
            return std::unexpected(std::move(v.error()));
        }
        // If two different spellings read as the same K, the later one in the file replaces the
        // earlier one.
        out.insert_or_assign(std::move(*k), std::move(*v));
    }
    return out;
}

// Reads the elements in order and stops at the first bad one, so no partial list is returned. An
// empty array gives an empty vector.
template <class T, class ElementReader>
Read<std::vector<T>> read_list(const Node& node, ElementReader read_element) {
    auto* array = node.as_array();
    if (array == nullptr) return invalid_type(node, "a list");
    std::vector<T> out;
    out.reserve(array->size());
    for (const Node& element : *array) {
        Read<T> value = read_element(element);
        if (!value) {
            locate_element(value.error(), element);
            return std::unexpected(std::move(value.error()));
        }
        out.push_back(std::move(*value));
    }
    return out;
}

// Exactly N integers; elements after the N-th are not read.
template <class T, std::size_t N>
Read<std::array<T, N>> read_fixed_array(const Node& node) {
    const std::string expected = fmt::format("an array of length {}", N);
    auto* array = node.as_array();
    if (array == nullptr) return invalid_type(node, expected);
    std::array<T, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        // The number reported is the length found. Reading [1, 2, 3] as an array of length 4 fails
        // at i = 3 with number 3, but only after the three elements present were read, so a bad
        // element among them is reported instead.
        if (i >= array->size()) {
            auto error = fail(Kind::InvalidLength);
            error.error().number = static_cast<std::int64_t>(i);
            error.error().expected = expected;
            return error;
        }
        const Node& element = *array->get(i);
        Read<T> value = read_int<T>(element);
        if (!value) {
            locate_element(value.error(), element);
            return std::unexpected(std::move(value.error()));
        }
        out[i] = *value;
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Bindings vocabulary

Read<BindableButton> read_button_key(std::string_view text) {
    if (auto button = button_from_name(text)) return *button;
    return unknown_variant(text, button_names());
}

Read<GestureDirection> read_direction_key(std::string_view text) {
    if (auto direction = direction_from_name(text)) return *direction;
    return unknown_variant(text, direction_names());
}

Read<KeyCombo> read_key_combo(const Node& node) {
    // The row order is also the element order of the positional form, here modifiers, key_code,
    // display.
    static constexpr std::array<FieldDef<KeyCombo>, 3> fields{{
        {"modifiers", Presence::Required,
         [](const Node& n, KeyCombo& r) { return store(read_int<std::uint8_t>(n), r.modifiers); }},
        {"key_code", Presence::Required,
         [](const Node& n, KeyCombo& r) { return store(read_int<std::uint16_t>(n), r.key_code); }},
        {"display", Presence::Default,
         [](const Node& n, KeyCombo& r) { return store(read_string(n), r.display); }},
    }};
    return read_record(node, "the KeyCombo record", fields);
}

// Call this only for a kind that action_has_payload accepts: apart from SetDpiPreset, each kind is
// read as a key combination and becomes a custom shortcut. Errors come back without the action's
// name, which read_action adds.
Read<Action> read_payload(ActionKind kind, const Node& payload) {
    if (kind == ActionKind::SetDpiPreset) {
        auto index = read_int<std::uint8_t>(payload);
        if (!index) return std::unexpected(std::move(index.error()));
        return Action::set_dpi_preset(*index);
    }
    auto combo = read_key_combo(payload);
    if (!combo) return std::unexpected(std::move(combo.error()));
    return Action::custom_shortcut(std::move(*combo));
}

// An action: a name without payload, or a one-entry table of the name over its payload
// (an empty table or array for an action without one).
Read<Action> read_action(const Node& node) {
    if (auto* text = node.as_string()) {
        auto kind = action_kind_from_name(text->get());
        if (!kind) return unknown_variant(text->get(), action_names());
        // A bare string has no room for a payload, so naming an action that needs one is an error
        // of its own and not an unknown name.
        if (action_has_payload(*kind)) {
            auto error = fail(Kind::MissingPayload);
            error.error().detail = text->get();
            return error;
        }
        return Action::of(*kind);
    }
    if (auto* table = node.as_table()) {
        if (table->size() != 1) {
            auto error = fail(Kind::WrongEntryCount);
            error.error().number = static_cast<std::int64_t>(table->size());
            return error;
        }
        const auto first = table->begin();
        const toml::key& key = first->first;
        const Node& value = first->second;
        auto kind = action_kind_from_name(key.str());
        if (!kind) {
            auto error = unknown_variant(key.str(), action_names());
            locate_key(error.error(), key);
            return error;
        }
        // Starts as the action without payload; for a kind with a payload this value is replaced
        // by what read_payload returns, be it an action or an error.
        Read<Action> action = Action::of(*kind);
        if (action_has_payload(*kind)) {
            action = read_payload(*kind, value);
        } else if (!is_empty_payload(value)) {
            action = fail(Kind::NonEmptyPayload);
            action.error().detail = std::string(key.str());
        }
        // Both failures above, a bad payload and an unwanted one, get the action's name as path
        // entry here.
        if (!action) locate(action.error(), key, value);
        return action;
    }
    auto error = fail(Kind::NotStringOrTable);
    error.error().found = describe(node);
    return error;
}

// The stricter action shape inside a binding: an action without payload only as a string.
std::optional<Action> try_binding_action(const Node& node) {
    // Gives nothing instead of an error, since a mismatch only means that read_binding should try
    // the next shape.
    if (auto* text = node.as_string()) {
        auto kind = action_kind_from_name(text->get());
        if (!kind || action_has_payload(*kind)) return std::nullopt;
        return Action::of(*kind);
    }
    auto* table = node.as_table();
    if (table == nullptr || table->size() != 1) return std::nullopt;
    const auto first = table->begin();
    const toml::key& key = first->first;
    const Node& value = first->second;
    auto kind = action_kind_from_name(key.str());
    // Refuses an action without payload in table form even over an empty table, which read_action
    // would accept.
    if (!kind || !action_has_payload(*kind)) return std::nullopt;
    auto action = read_payload(*kind, value);
    // The precise reason is dropped here, so an integer out of range inside a payload shows up
    // later as NoMatchingBinding and not as InvalidValue.
    if (!action) return std::nullopt;
    return std::move(*action);
}

// The first shape that fits: one action, else a table of directions to actions.
Read<Binding> read_binding(const Node& node) {
    // The single action has to be tried first, because a one-entry table could be either shape and
    // the direction table is only the second choice.
    if (auto action = try_binding_action(node)) return Binding::single(std::move(*action));
    if (auto* table = node.as_table()) {
        GestureActions gestures;
        // Stays true for an empty table, which thus reads as a gesture binding without directions.
        // One unknown direction or one unfit action rejects the whole table. Sorted order is
        // enough here, because no single entry is reported.
        bool fits = true;
        for (auto&& [key, value] : *table) {
            auto direction = direction_from_name(key.str());
            auto action = direction ? try_binding_action(value) : std::nullopt;
            if (!action) {
                fits = false;
                break;
            }
            gestures.insert_or_assign(*direction, std::move(*action));
        }
        if (fits) return Binding::gestures(std::move(gestures));
    }
    return fail(Kind::NoMatchingBinding);
}

// Three outcomes for a string: "Off" gives the explicit off owner, a button name gives that
// button, and other text gives an empty optional without an error. A value that is not a string
// still fails.
Read<std::optional<GestureOwner>> read_gesture_owner(const Node& node) {
    auto text = read_string(node);
    if (!text) return std::unexpected(std::move(text.error()));
    if (*text == "Off") return GestureOwner::off();
    if (auto button = button_from_name(*text)) return GestureOwner::of(*button);
    return std::optional<GestureOwner>();
}

// ---------------------------------------------------------------------------------------
// Device identity

constexpr std::array<std::string_view, 12> kDeviceTypeNames = {
    "mouse",    "keyboard", "numpad",  "presenter", "remote",  "trackball",
    "touchpad", "tablet",   "gamepad", "joystick",  "headset", "unknown",
};

Read<hid::DeviceTransports> read_transports(const Node& node) {
    using R = hid::DeviceTransports;
    // All four flags are required, so a table that leaves one out fails with MissingField and a
    // positional array needs at least four elements.
    static constexpr std::array<FieldDef<R>, 4> fields{{
        {"usb", Presence::Required, [](const Node& n, R& r) { return store(read_bool(n), r.usb); }},
        {"equad", Presence::Required,
         [](const Node& n, R& r) { return store(read_bool(n), r.equad); }},
        {"btle", Presence::Required,
         [](const Node& n, R& r) { return store(read_bool(n), r.btle); }},
        {"bluetooth", Presence::Required,
         [](const Node& n, R& r) { return store(read_bool(n), r.bluetooth); }},
    }};
    return read_record(node, "the DeviceTransports record", fields);
}

Read<hid::DeviceModelInfo> read_model_info(const Node& node) {
    using R = hid::DeviceModelInfo;
    // serial_number is the one row here that a table may leave out. In the positional form the
    // element must exist, or the rows after it would shift by one.
    static constexpr std::array<FieldDef<R>, 6> fields{{
        {"entity_count", Presence::Required,
         [](const Node& n, R& r) { return store(read_int<std::uint8_t>(n), r.entity_count); }},
        {"serial_number", Presence::KeyedOptional,
         [](const Node& n, R& r) { return store(read_string(n), r.serial_number); }},
        {"unit_id", Presence::Required,
         [](const Node& n, R& r) {
             // Exactly four bytes are stored, each checked against 0 to 255; a shorter array fails
             // and elements beyond the fourth are not looked at.
             return store(read_fixed_array<std::uint8_t, 4>(n), r.unit_id);
         }},
        {"transports", Presence::Required,
         [](const Node& n, R& r) { return store(read_transports(n), r.transports); }},
        {"model_ids", Presence::Required,
         [](const Node& n, R& r) {
             return store(read_fixed_array<std::uint16_t, 3>(n), r.model_ids);
         }},
        {"extended_model_id", Presence::Required,
         [](const Node& n, R& r) { return store(read_int<std::uint8_t>(n), r.extended_model_id); }},
    }};
    return read_record(node, "the DeviceModelInfo record", fields);
}

Read<hid::Capabilities> read_capabilities(const Node& node) {
    using R = hid::Capabilities;
    static constexpr std::array<FieldDef<R>, 5> fields{{
        {"buttons", Presence::Required,
         [](const Node& n, R& r) { return store(read_bool(n), r.buttons); }},
        {"pointer", Presence::Required,
         [](const Node& n, R& r) { return store(read_bool(n), r.pointer); }},
        {"lighting", Presence::Required,
         [](const Node& n, R& r) { return store(read_bool(n), r.lighting); }},
        {"scroll_inversion", Presence::Required,
         [](const Node& n, R& r) { return store(read_bool(n), r.scroll_inversion); }},
        {"hires_wheel", Presence::Default,
         [](const Node& n, R& r) { return store(read_bool(n), r.hires_wheel); }},
    }};
    return read_record(node, "the Capabilities record", fields);
}

Read<DeviceIdentity> read_identity(const Node& node) {
    using R = DeviceIdentity;
    static constexpr std::array<FieldDef<R>, 5> fields{{
        {"display_name", Presence::Required,
         [](const Node& n, R& r) { return store(read_string(n), r.display_name); }},
        {"model_info", Presence::Default,
         [](const Node& n, R& r) { return store(read_model_info(n), r.model_info); }},
        {"codename", Presence::Default,
         [](const Node& n, R& r) { return store(read_string(n), r.codename); }},
        {"kind", Presence::Required,
         [](const Node& n, R& r) {
             // The stored number is the index in kDeviceTypeNames, so mouse becomes 0 and unknown
             // becomes 11.
             return store(read_enum_as<hid::DeviceType>(n, kDeviceTypeNames), r.kind);
         }},
        {"capabilities", Presence::Required,
         [](const Node& n, R& r) { return store(read_capabilities(n), r.capabilities); }},
    }};
    return read_record(node, "the DeviceIdentity record", fields);
}

// ---------------------------------------------------------------------------------------
// SmartShift and lighting

constexpr std::array<std::string_view, 2> kSmartShiftModeNames = {"free", "ratchet"};

// Replaces a threshold below the floor with the default, not with the floor, and logs a warning. A
// wrong type or a number outside 0 to 255 is still returned as an error, because only a value that
// was read can be healed.
Read<std::uint8_t> heal_smartshift_threshold(const Node& node) {
    auto value = read_int<std::uint8_t>(node);
    if (!value || *value >= kSmartShiftThresholdFloor) return value;
    VLOG_WARN(kSettingsTarget,
              "healed persisted SmartShift auto-disengage threshold below supported floor",
              log::field("value", *value), log::field("min", kSmartShiftThresholdFloor),
              log::field("default", kSmartShiftThresholdDefault));
    return kSmartShiftThresholdDefault;
}

// Only a value that is not a string is an error; text that does not parse as a hex colour becomes
// white. One leading '#' is removed first, so the colour reads the same with or without it.
Read<Colour> deserialize_colour(const Node& node) {
    auto text = read_string(node);
    if (!text) return std::unexpected(std::move(text.error()));
    std::string_view rest = *text;
    if (!rest.empty() && rest.front() == '#') rest.remove_prefix(1);
    return parse_hex_colour(rest).value_or(kWhite);
}

Read<SmartShift> read_smartshift(const Node& node) {
    using R = SmartShift;
    static constexpr std::array<FieldDef<R>, 3> fields{{
        {"mode", Presence::Required,
         [](const Node& n, R& r) {
             return store(read_enum_as<SmartShiftConfigMode>(n, kSmartShiftModeNames), r.mode);
         }},
        {"auto_disengage", Presence::Required,
         [](const Node& n, R& r) { return store(heal_smartshift_threshold(n), r.auto_disengage); }},
        {"tunable_torque", Presence::Required,
         [](const Node& n, R& r) { return store(read_int<std::uint8_t>(n), r.tunable_torque); }},
    }};
    return read_record(node, "the SmartShift record", fields);
}

Read<Lighting> read_lighting(const Node& node) {
    using R = Lighting;
    static constexpr std::array<FieldDef<R>, 3> fields{{
        {"enabled", Presence::Default,
         [](const Node& n, R& r) { return store(read_bool(n), r.enabled); }},
        {"color", Presence::Default,
         [](const Node& n, R& r) { return store(deserialize_colour(n), r.color); }},
        {"brightness", Presence::Default,
         [](const Node& n, R& r) -> Status {
             auto value = read_int<std::uint8_t>(n);
             if (!value) return std::unexpected(std::move(value.error()));
             // Two limits apply in turn: 150 fits the 8-bit read and is lowered to 100, whereas
             // 300 already failed above with InvalidValue.
             r.brightness = std::min<std::uint8_t>(*value, 100);
             return {};
         }},
    }};
    return read_record(node, "the Lighting record", fields);
}

// ---------------------------------------------------------------------------------------
// Device tables

constexpr std::array<std::string_view, 2> kScrollResolutionNames = {"low", "high"};

// Used both for button_bindings and for the inner maps of per_app_bindings, so the two accept the
// same actions.
Read<ButtonActions> read_button_actions(const Node& node) {
    return read_map<BindableButton, Action>(node, read_button_key, read_action);
}

Read<RawDeviceConfig> read_raw_device(const Node& node) {
    using R = RawDeviceConfig;
    // Each row is Default, so an empty device table is valid and yields a record of defaults. A
    // row that is present and malformed fails the whole device, and with it the whole document.
    static constexpr std::array<FieldDef<R>, 12> fields{{
        {"gesture_owner", Presence::Default,
         [](const Node& n, R& r) { return store(read_gesture_owner(n), r.gesture_owner); }},
        {"identity", Presence::Default,
         [](const Node& n, R& r) { return store(read_identity(n), r.identity); }},
        {"bindings", Presence::Default,
         [](const Node& n, R& r) {
             // Read with read_binding, where button_bindings and gesture_bindings use read_action.
             // These maps thus allow a table of directions per button, but do not take a
             // payload-free action written over an empty table as a single action.
             return store(read_map<BindableButton, Binding>(n, read_button_key, read_binding),
                          r.bindings);
         }},
        {"button_bindings", Presence::Default,
         [](const Node& n, R& r) { return store(read_button_actions(n), r.button_bindings); }},
        {"gesture_bindings", Presence::Default,
         [](const Node& n, R& r) {
             return store(read_map<GestureDirection, Action>(n, read_direction_key, read_action),
                          r.gesture_bindings);
         }},
        {"per_app_bindings", Presence::Default,
         [](const Node& n, R& r) {
             // Nested maps: the outer key is kept as plain text and cannot fail, while the inner
             // keys must be button names. An error inside therefore carries the outer key, then
             // the button.
             return store(
                 read_map<std::string, ButtonActions>(
                     n, [](std::string_view k) -> Read<std::string> { return std::string(k); },
                     read_button_actions),
                 r.per_app_bindings);
         }},
        {"dpi_presets", Presence::Default,
         [](const Node& n, R& r) {
             // Each preset is range-checked on its own, and one bad number rejects the list.
             return store(read_list<std::uint32_t>(n, read_int<std::uint32_t>), r.dpi_presets);
         }},
        {"dpi", Presence::Default,
         [](const Node& n, R& r) { return store(read_int<std::uint32_t>(n), r.dpi); }},
        {"lighting", Presence::Default,
         [](const Node& n, R& r) { return store(read_lighting(n), r.lighting); }},
        {"smartshift", Presence::Default,
         [](const Node& n, R& r) { return store(read_smartshift(n), r.smartshift); }},
        {"invert_scroll", Presence::Default,
         [](const Node& n, R& r) { return store(read_bool(n), r.invert_scroll); }},
        {"scroll_resolution", Presence::Default,
         [](const Node& n, R& r) {
             return store(read_enum_as<ScrollResolution>(n, kScrollResolutionNames),
                          r.scroll_resolution);
         }},
    }};
    return read_record(node, "the device table", fields);
}

// Keeps the raw form inside this step: callers get only the DeviceConfig that fold_legacy_bindings
// makes from it. The raw record is moved, so it must not be used afterwards.
Read<DeviceConfig> read_device(const Node& node) {
    auto raw = read_raw_device(node);
    if (!raw) return std::unexpected(std::move(raw.error()));
    return fold_legacy_bindings(std::move(*raw));
}

// ---------------------------------------------------------------------------------------
// Application settings and the root

constexpr std::array<std::string_view, 4> kAssetSourceNames = {"automatic", "velmora", "cloudflare",
                                                               "fastly"};
// The order must match the enumerators of Appearance, since the index is cast to it: system 0,
// light 1, dark 2.
constexpr std::array<std::string_view, 3> kAppearanceNames = {"system", "light", "dark"};

Read<AppSettings> read_app_settings(const Node& node) {
    using R = AppSettings;
    // No setting is required, so missing keys keep their defaults, but one value of the wrong type
    // fails the document. Strings such as language are stored as found, without a check against
    // known values.
    static constexpr std::array<FieldDef<R>, 13> fields{{
        {"launch_at_login", Presence::Default,
         [](const Node& n, R& r) { return store(read_bool(n), r.launch_at_login); }},
        {"check_for_updates", Presence::Default,
         [](const Node& n, R& r) { return store(read_bool(n), r.check_for_updates); }},
        {"auto_install_updates", Presence::Default,
         [](const Node& n, R& r) { return store(read_bool(n), r.auto_install_updates); }},
        {"update_prompt_seen", Presence::Default,
         [](const Node& n, R& r) { return store(read_bool(n), r.update_prompt_seen); }},
        {"show_in_menu_bar", Presence::Default,
         [](const Node& n, R& r) { return store(read_bool(n), r.show_in_menu_bar); }},
        {"auto_download_assets", Presence::Default,
         [](const Node& n, R& r) { return store(read_bool(n), r.auto_download_assets); }},
        {"asset_source", Presence::Default,
         [](const Node& n, R& r) {
             return store(read_enum_as<AssetSourceSetting>(n, kAssetSourceNames), r.asset_source);
         }},
        {"language", Presence::Default,
         [](const Node& n, R& r) { return store(read_string(n), r.language); }},
        {"thumbwheel_sensitivity", Presence::Default,
         [](const Node& n, R& r) {
             return store(read_int<std::int32_t>(n), r.thumbwheel_sensitivity);
         }},
        {"appearance", Presence::Default,
         [](const Node& n, R& r) {
             return store(read_enum_as<Appearance>(n, kAppearanceNames), r.appearance);
         }},
        {"theme_light", Presence::Default,
         [](const Node& n, R& r) { return store(read_string(n), r.theme_light); }},
        {"theme_dark", Presence::Default,
         [](const Node& n, R& r) { return store(read_string(n), r.theme_dark); }},
        {"ui_radius", Presence::Default,
         [](const Node& n, R& r) { return store(read_int<std::uint8_t>(n), r.ui_radius); }},
    }};
    return read_record(node, "the AppSettings record", fields);
}

Read<Config> read_root(const Node& node) {
    using R = Config;
    // schema_version is the only key the root requires. Its number is stored but not compared with
    // anything here, so judging the version is left to the caller.
    static constexpr std::array<FieldDef<R>, 4> fields{{
        {"schema_version", Presence::Required,
         [](const Node& n, R& r) { return store(read_int<std::uint32_t>(n), r.schema_version); }},
        {"app_settings", Presence::Default,
         [](const Node& n, R& r) { return store(read_app_settings(n), r.app_settings); }},
        {"selected_device", Presence::Default,
         [](const Node& n, R& r) { return store(read_string(n), r.selected_device); }},
        {"devices", Presence::Default,
         [](const Node& n, R& r) {
             return store(
                 read_map<std::string, DeviceConfig>(
                     n, [](std::string_view k) -> Read<std::string> { return std::string(k); },
                     read_device),
                 r.devices);
         }},
    }};
    return read_record(node, "the Config record", fields);
}

// The TOML parser limits the nesting of inline values but not of dotted keys, and a header or
// key with very many components exhausts the stack. A key (before '=', in a header, in an
// inline table) is one run of parts and dots outside strings, ended by a structural character
// or a line end; a value between those holds at most one dot (a float, fractional seconds).
// So counting the dots of each such run bounds the depth of keys alone.
constexpr std::size_t kMaxKeyDots = 1000;

// Quotes are left out on purpose: in a."b.c".d the quoted part belongs to the same run, which has
// two dots because the one inside the quotes is not counted. Line ends are handled by the scanner
// itself.
bool ends_key_run(char c) {
    return c == '=' || c == ',' || c == '[' || c == ']' || c == '{' || c == '}';
}

// A single pass that tracks strings and comments just well enough to tell which dots lie outside
// them. It does not validate the text; malformed input is left for the parser to report.
std::optional<SourcePosition> overlong_dotted_key(std::string_view text) {
    enum class State { Normal, Basic, Literal, MultiBasic, MultiLiteral, Comment };
    State state = State::Normal;
    std::uint32_t line = 1;
    std::size_t dots = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
            dots = 0;
            // A line end closes a comment and also an unfinished single-line string, so one
            // missing quote cannot hide the keys on later lines. The multi-line states stay open.
            if (state == State::Comment || state == State::Basic || state == State::Literal)
                state = State::Normal;
            continue;
        }
        // True when c starts three equal characters, which for quotes marks the delimiter of a
        // multi-line string. An empty string "" followed by something else is not triple, so it
        // opens and closes as a single-line one.
        const bool triple = i + 2 < text.size() && text[i + 1] == c && text[i + 2] == c;
        switch (state) {
            case State::Normal:
                // The counter rises only on a dot: a run with 1000 dots passes and the 1001st
                // stops the scan. The position names the line, with the column fixed at 1.
                if (c == '.' && ++dots > kMaxKeyDots) return SourcePosition{line, 1};
                if (ends_key_run(c)) dots = 0;
                if (c == '#') state = State::Comment;
                if (c == '"') state = triple ? State::MultiBasic : State::Basic;
                if (c == '\'') state = triple ? State::MultiLiteral : State::Literal;
                // Steps over the other two opening quotes, which would otherwise be seen as
                // closing ones.
                if (triple && (c == '"' || c == '\'')) i += 2;
                break;
            case State::Basic:
            case State::MultiBasic:
                if (c == '\\') {
                    // Skips the escaped character so that \" does not end the string. A line feed
                    // after the backslash is not skipped, because the branch at the top of the
                    // loop must still count the line.
                    if (i + 1 < text.size() && text[i + 1] != '\n') ++i;
                } else if (c == '"' && (state == State::Basic || triple)) {
                    // A closing run may hold up to two quotes of content before it.
                    while (state == State::MultiBasic && i + 3 < text.size() && text[i + 3] == '"')
                        ++i;
                    // Now i is at the first of the last three quotes, and this moves it to the
                    // last one. For five quotes in a row the loop above advances by 2 and this by
                    // 2 more, leaving i on the fifth.
                    if (state == State::MultiBasic) i += 2;
                    state = State::Normal;
                }
                break;
            case State::Literal:
            case State::MultiLiteral:
                // Literal strings have no escapes, so a backslash needs no handling and the next
                // quote, or triple quote, ends the string.
                if (c == '\'' && (state == State::Literal || triple)) {
                    while (state == State::MultiLiteral && i + 3 < text.size() &&
                           text[i + 3] == '\'')
                        ++i;
                    if (state == State::MultiLiteral) i += 2;
                    state = State::Normal;
                }
                break;
            case State::Comment:
                break;
        }
    }
    return std::nullopt;
}

}  // namespace

// On failure the error also holds a copy of the whole text, so a message can quote the line. An
// empty text parses to an empty table and fails with MissingField for schema_version, with no
// position because nothing encloses the root.
std::expected<Config, ReaderError> read_config_document(std::string_view text) {
    std::expected<Config, ReaderError> result;
    // Must run before toml::parse: exhausting the stack is not an exception, so the catch below
    // could not turn it into an error.
    if (auto position = overlong_dotted_key(text)) {
        ReaderError syntax;
        syntax.kind = Kind::Syntax;
        syntax.detail = fmt::format("a key with more than {} dotted parts", kMaxKeyDots);
        syntax.position = position;
        // This path returns early and does not reach the common assignment at the end, so it
        // attaches the text itself.
        syntax.document = std::string(text);
        return std::unexpected(std::move(syntax));
    }
    try {
        toml::table root = toml::parse(text);
        // The readers hold pointers into root while they run, so it has to stay alive until
        // read_root has returned. Their failures come back as values; the catch is there for the
        // parser's exception.
        result = read_root(root);
    } catch (const toml::parse_error& error) {
        ReaderError syntax;
        syntax.kind = Kind::Syntax;
        syntax.detail = std::string(error.description());
        syntax.position = position_of(error.source());
        result = std::unexpected(std::move(syntax));
    }
    // One place covers both syntax errors from the parser and errors from the readers, which have
    // no access to the text.
    if (!result) result.error().document = std::string(text);
    return result;
}

}  // namespace velmora::core::detail
