#pragma once
// The stderr line layout, apart from the sink so that it can be checked with a fixed clock.

#include <chrono>
#include <string>

#include "velmora/base/log.hpp"

namespace velmora::log::detail {

// UTC, RFC 3339 with microseconds: "2026-12-21T18:39:34.123456Z".
std::string format_timestamp(std::chrono::system_clock::time_point when);

// "<time stamp> <level in 5 columns> [<span>{name=value ...}: ...]<target>: <message>
// name=value ...\n", spans outermost first. Target and
// message are escaped like field values so that an event is always exactly one line.
std::string format_line(const Event& event, std::chrono::system_clock::time_point when);

}  // namespace velmora::log::detail
