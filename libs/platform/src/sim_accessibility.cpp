// Accessibility trust as velmora-sim keeps it.

#include "velmora/platform/accessibility.hpp"

#if VELMORA_SIMULATOR

#include "sim_caller.hpp"
#include "velmora/base/log.hpp"

namespace velmora::platform {

namespace {

constexpr std::string_view kLog = "velmora::platform::sim";

class SimulatedAccessibility final : public Accessibility {
  public:
    SimulatedAccessibility(std::string socket_path, std::chrono::milliseconds timeout)
        : connection_(std::move(socket_path), timeout) {}

    bool is_trusted(bool prompt) override {
        auto reply = connection_.call("ax.is_trusted", {{"prompt", prompt}});
        if (!reply) {
            VLOG_DEBUG(kLog, "simulated accessibility unavailable; reading as not trusted",
                       log::field("error", reply.error().text));
            return false;
        }
        const auto trusted = reply->find("trusted");
        return trusted != reply->end() && trusted->is_boolean() && trusted->get<bool>();
    }

  private:
    detail::SimCaller connection_;
};

}  // namespace

std::unique_ptr<Accessibility> make_simulated_accessibility(std::string socket_path,
                                                            std::chrono::milliseconds timeout) {
    return std::make_unique<SimulatedAccessibility>(std::move(socket_path), timeout);
}

}  // namespace velmora::platform

#else

namespace velmora::platform {
std::unique_ptr<Accessibility> make_simulated_accessibility(std::string,
                                                            std::chrono::milliseconds) {
    return nullptr;
}
}  // namespace velmora::platform

#endif  // VELMORA_SIMULATOR
