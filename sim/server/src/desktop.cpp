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

}  // namespace

std::optional<Answer> Desktop::handle(std::string_view method, const json& params) {
    if (method == "ax.is_trusted") {
        auto prompt = bool_field(params, "prompt", false);
        if (!prompt) return std::unexpected(prompt.error());
        ++checks_;
        if (*prompt) ++prompts_;
        return json{{"trusted", trusted_}};
    }
    if (method == "app.frontmost")
        return json{{"bundle_id", frontmost_ ? json(*frontmost_) : json(nullptr)}};
    if (method == "app.running_count") {
        auto id = text_field(params, "bundle_id");
        if (!id) return std::unexpected(id.error());
        const auto it = running_.find(*id);
        return json{{"count", it == running_.end() ? 0 : it->second}};
    }

    if (method == "control.ax_trust") {
        auto trusted = bool_field(params, "trusted", std::nullopt);
        if (!trusted) return std::unexpected(trusted.error());
        trusted_ = *trusted;
        return json::object();
    }
    if (method == "control.frontmost") {
        const auto it = params.find("bundle_id");
        if (it == params.end() || it->is_null()) {
            frontmost_.reset();
        } else if (it->is_string()) {
            frontmost_ = it->get<std::string>();
        } else {
            return field_error("bundle_id", "a text or null");
        }
        return json::object();
    }
    if (method == "control.running") {
        auto id = text_field(params, "bundle_id");
        if (!id) return std::unexpected(id.error());
        const auto count = params.find("count");
        if (count == params.end() || !count->is_number_unsigned())
            return field_error("count", "a number from 0");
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
                    {"frontmost", frontmost_ ? json(*frontmost_) : json(nullptr)},
                    {"running", std::move(running)}};
    }
    return std::nullopt;
}

}  // namespace velmora::sim::server
