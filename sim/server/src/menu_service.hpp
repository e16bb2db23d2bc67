#pragma once
// The Mac's menu bar as the simulator shows it: the program under test reports its activation
// policy, its status item with the menu entries and the start of its event loop (`menu.`);
// tests read that back and click an entry through the control side, which sends `menu.click`
// to the client that installed the item and records the click. Runs on the server's thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::sim::server {

class MenuService {
  public:
    using Send = std::function<void(const nlohmann::json& event)>;
    using Answer = std::expected<nlohmann::json, std::string>;

    // The answer to `method`, or none when it is not the menu bar's.
    std::optional<Answer> handle(std::uint64_t client, const Send& send, std::string_view method,
                                 const nlohmann::json& params);
    // The client's connection closed: the item it installed goes with it.
    void client_gone(std::uint64_t client);

  private:
    std::optional<std::uint64_t> owner_;
    Send send_;
    std::string policy_ = "regular";
    bool running_ = false;
    nlohmann::json item_;  // null: none installed
    nlohmann::json clicks_ = nlohmann::json::array();
};

}  // namespace velmora::sim::server
