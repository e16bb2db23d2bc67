#pragma once
// The Mac's desktop as the agent asks about it: Accessibility trust and the applications
// (frontmost, running). The program under test reads it (`ax.`, `app.`) or watches it
// (`desktop.watch`: the state now, then an event to that client whenever trust or the
// frontmost application changes); tests set it through the control side and read back how
// often the trust was checked, the prompt asked for and the desktop watched. Runs on the
// server's thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::sim::server {

class Desktop {
  public:
    using Send = std::function<void(const nlohmann::json& event)>;
    using Answer = std::expected<nlohmann::json, std::string>;

    // The answer to `method` from `client` (whose events go through `send`), or none when
    // the method is not one of the desktop's.
    std::optional<Answer> handle(std::uint64_t client, const Send& send, std::string_view method,
                                 const nlohmann::json& params);
    // The client's connection closed: it watches no more.
    void client_gone(std::uint64_t client);

  private:
    void tell_watchers(const nlohmann::json& event);

    bool trusted_ = false;
    std::uint64_t checks_ = 0;   // every ax.is_trusted
    std::uint64_t prompts_ = 0;  // those that asked for the prompt
    std::uint64_t watches_ = 0;  // every desktop.watch
    std::map<std::uint64_t, Send> watchers_;
    std::optional<std::string> frontmost_;
    std::map<std::string, std::uint64_t> running_;  // bundle id -> instances, never 0
};

}  // namespace velmora::sim::server
