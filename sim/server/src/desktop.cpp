/*
 * Answers the desktop requests from one state held in memory, which both sides share: control
 * methods change it, while the others read it or subscribe to it. A request goes through a chain
 * of name comparisons in handle, which checks the parameters before it touches state or counters.
 * A change of trust or of the frontmost application is stored first and then sent to the watchers;
 * changes to the running applications are not announced.
 */
#include "desktop.hpp"

namespace velmora::sim::server {

namespace {

using nlohmann::json;
using Answer = std::expected<json, std::string>;

std::unexpected<std::string> field_error(std::string_view name, std::string_view expected) {
    return std::unexpected("params." + std::string(name) + ": expected " + std::string(expected));
}

// A bool field; absent gives `fallback`.
std::expected<bool, std::string> bool_field(const json& params, const char* name,
                                            std::optional<bool> fallback) {
    const auto it = params.find(name);
    // A null counts as absent, so it takes the fallback where there is one.
    if (it == params.end() || it->is_null()) {
        if (fallback) return *fallback;
        return std::unexpected("params." + std::string(name) + ": missing");
    }
    if (!it->is_boolean()) return field_error(name, "true or false");
    return it->get<bool>();
}

std::expected<std::string, std::string> text_field(const json& params, const char* name) {
    const auto it = params.find(name);
    if (it == params.end() || it->is_null())
        return std::unexpected("params." + std::string(name) + ": missing");
    if (!it->is_string()) return field_error(name, "a text");
    return it->get<std::string>();
}

json frontmost_json(const std::optional<std::string>& id) {
    return id ? json(*id) : json(nullptr);
}

}  // namespace

std::optional<Answer> Desktop::handle(std::uint64_t client, const Send& send,
                                      std::string_view method, const json& params) {
    if (method == "desktop.watch") {
        // The state and the subscription in one step: nothing can change in between.
        ++watches_;
        // Keyed by client, so watching again replaces the earlier send and the client still gets
        // each event once.
        watchers_[client] = send;
        return json{{"trusted", trusted_}, {"frontmost", frontmost_json(frontmost_)}};
    }
    if (method == "ax.is_trusted") {
        auto prompt = bool_field(params, "prompt", false);
        if (!prompt) return std::unexpected(prompt.error());
        // Counted only after the parameters pass, so a refused request leaves both counters alone.
        ++checks_;
        if (*prompt) ++prompts_;
        return json{{"trusted", trusted_}};
    }
    if (method == "app.frontmost") return json{{"bundle_id", frontmost_json(frontmost_)}};
    if (method == "app.running_count") {
        auto id = text_field(params, "bundle_id");
        if (!id) return std::unexpected(id.error());
        const auto it = running_.find(*id);
        return json{{"count", it == running_.end() ? 0 : it->second}};
    }

    if (method == "control.ax_trust") {
        auto trusted = bool_field(params, "trusted", std::nullopt);
        if (!trusted) return std::unexpected(trusted.error());
        // Setting the value it already has succeeds but sends no event.
        if (*trusted != trusted_) {
            trusted_ = *trusted;
            tell_watchers({{"event", "ax.trust"}, {"params", {{"trusted", trusted_}}}});
        }
        return json::object();
    }
    if (method == "control.frontmost") {
        // A missing bundle_id and a null both mean that no application is in front. Other types
        // than text are refused.
        const auto it = params.find("bundle_id");
        std::optional<std::string> frontmost;
        if (it != params.end() && it->is_string())
            frontmost = it->get<std::string>();
        else if (it != params.end() && !it->is_null())
            return field_error("bundle_id", "a text or null");
        if (frontmost != frontmost_) {
            frontmost_ = std::move(frontmost);
            tell_watchers({{"event", "app.frontmost"},
                           {"params", {{"bundle_id", frontmost_json(frontmost_)}}}});
        }
        return json::object();
    }
    if (method == "control.running") {
        auto id = text_field(params, "bundle_id");
        if (!id) return std::unexpected(id.error());
        const auto count = params.find("count");
        // The JSON parser stores whole numbers from 0 as unsigned, so -1 and 2.5 are both refused.
        if (count == params.end() || !count->is_number_unsigned())
            return field_error("count", "a number from 0");
        // Zero removes the entry, which keeps zero counts out of the map; ax.running_count's
        // lookup gives 0 for an id not found.
        if (const auto n = count->get<std::uint64_t>(); n == 0)
            running_.erase(*id);
        else
            running_[*id] = n;
        return json::object();
    }
    if (method == "control.desktop") {
        json running = json::object();
        for (const auto& [id, n] : running_) running[id] = n;
        return json{{"trusted", trusted_},
                    {"checks", checks_},
                    {"prompts", prompts_},
                    {"watches", watches_},
                    {"frontmost", frontmost_json(frontmost_)},
                    {"running", std::move(running)}};
    }
    // No answer means the method is not handled here, which differs from an error about its
    // parameters.
    return std::nullopt;
}

void Desktop::client_gone(std::uint64_t client) {
    watchers_.erase(client);
}

// Loops over a copy because a send may lead to client_gone, and erasing from the map being walked
// would invalidate the loop's position.
void Desktop::tell_watchers(const json& event) {
    // A watcher that stops reading is closed by its send, which ends its watch.
    const auto watchers = watchers_;
    for (const auto& [client, send] : watchers) send(event);
}

}  // namespace velmora::sim::server
