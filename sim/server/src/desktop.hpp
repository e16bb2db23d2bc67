#pragma once
// The Mac's desktop as the agent asks about it: Accessibility trust and the applications
// (frontmost, running). The program under test reads it (`ax.`, `app.`); tests set it through
// the control side and read back how often the trust was checked and the prompt asked for.

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::sim::server {

class Desktop {
  public:
    // The answer to `method` (an ok object or an error text), or none when the method is not
    // one of the desktop's.
    std::optional<std::expected<nlohmann::json, std::string>> handle(std::string_view method,
                                                                     const nlohmann::json& params);

  private:
    bool trusted_ = false;
    std::uint64_t checks_ = 0;   // every ax.is_trusted
    std::uint64_t prompts_ = 0;  // those that asked for the prompt
    std::optional<std::string> frontmost_;
    std::map<std::string, std::uint64_t> running_;  // bundle id -> instances, never 0
};

}  // namespace velmora::sim::server
