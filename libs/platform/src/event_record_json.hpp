#pragma once
// The simulator's wire form of event records and registry properties.

#include <nlohmann/json.hpp>

#include "velmora/platform/event_tap.hpp"
#include "velmora/platform/input_event.hpp"

namespace velmora::platform::detail {

nlohmann::json to_json(const EventRecord& record);
nlohmann::json to_json(const RegistryProperties& properties);
// None when the object is not a registry-properties object.
std::optional<RegistryProperties> registry_properties_from_json(const nlohmann::json& value);

}  // namespace velmora::platform::detail
