#pragma once
// Thread helpers: spawning never throws, names are kept whole for logs and truncated to the
// 15 bytes Linux allows for the OS.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace velmora::base {

// Starts a thread running `body`; every exception escaping `body` is caught and logged at
// ERROR (target "velmora::thread"). An empty name leaves the thread unnamed. On failure to
// start, the error text.
std::expected<std::thread, std::string> spawn_thread(std::string name, std::function<void()> body);
void set_current_thread_name(std::string_view name);

}  // namespace velmora::base
