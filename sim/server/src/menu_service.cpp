/*
 * Plays a menu-bar item for one client and lets other requests inspect and click it. The client
 * that installs the item becomes its owner, and a click looks up an entry by title and sends that
 * entry's action to the owner. There is one item at a time, so a new install replaces the old one,
 * owner included. When the owner leaves, the item goes, while the policy and the list of clicks
 * stay.
 */
#include "menu_service.hpp"

#include <array>

namespace velmora::sim::server {

namespace {

using nlohmann::json;

// What the button shows for a PNG: the picture's size when the bytes carry a PNG header, else
// nothing (the caller's fallback title is shown).
json button_for(const json& params) {
    const auto icon = params.find("icon");
    const auto title = params.find("fallback_title");
    const std::string hex =
        icon != params.end() && icon->is_string() ? icon->get<std::string>() : "";
    static constexpr std::string_view kPngStart = "89504e470d0a1a0a0000000d49484452";
    // 48 hex digits are 24 bytes, just enough to reach the end of the height. Width starts at byte
    // 16 (digit 32) and height at byte 20 (digit 40), 8 digits each; "00000010" reads as 16.
    if (hex.size() >= 48 && std::string_view(hex).starts_with(kPngStart)) {
        auto u32 = [&](std::size_t at) { return std::stoul(hex.substr(at, 8), nullptr, 16); };
        return {{"image", {{"bytes", hex.size() / 2}, {"width", u32(32)}, {"height", u32(40)}}},
                {"title", nullptr}};
    }
    return {{"image", nullptr},
            {"title", title != params.end() && title->is_string() ? *title : json("")}};
}

}  // namespace

std::optional<MenuService::Answer> MenuService::handle(std::uint64_t client, const Send& send,
                                                       std::string_view method,
                                                       const json& params) {
    if (method == "menu.policy") {
        const auto policy = params.find("policy");
        if (policy == params.end() || !policy->is_string())
            return std::unexpected("params.policy: expected a text");
        policy_ = policy->get<std::string>();
        return json::object();
    }
    if (method == "menu.install") {
        const auto entries = params.find("entries");
        if (entries == params.end() || !entries->is_array())
            return std::unexpected("params.entries: expected an array");
        owner_ = client;
        send_ = send;
        item_ = {{"button", button_for(params)}, {"entries", *entries}};
        return json::object();
    }
    if (method == "menu.run") {
        running_ = true;
        return json::object();
    }
    if (method == "control.menu") {
        return json{
            {"policy", policy_}, {"running", running_}, {"item", item_}, {"clicks", clicks_}};
    }
    if (method == "control.menu_click") {
        const auto title = params.find("title");
        if (title == params.end() || !title->is_string())
            return std::unexpected("params.title: expected a text");
        if (item_.is_null() || !send_) return std::unexpected("no menu-bar item installed");
        // The first entry with this title wins, and entries without a title are passed over. A
        // click that matches nothing is not recorded.
        for (const auto& entry : item_["entries"]) {
            if (!entry.contains("title") || entry["title"] != *title) continue;
            clicks_.push_back(*title);
            send_({{"event", "menu.click"}, {"params", {{"action", entry["action"]}}}});
            return json::object();
        }
        return std::unexpected("no menu entry titled " + title->get<std::string>());
    }
    // No value means the method belongs to another service, unlike an error, which answers a bad
    // request.
    return std::nullopt;
}

void MenuService::client_gone(std::uint64_t client) {
    // Other clients can leave without touching the item.
    if (owner_ != client) return;
    owner_.reset();
    send_ = nullptr;
    item_ = nullptr;
    running_ = false;
}

}  // namespace velmora::sim::server
