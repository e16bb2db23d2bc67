// Accessibility trust as velmora-sim keeps it, read from the copy it keeps current here.

#include "velmora/platform/accessibility.hpp"

#if VELMORA_SIMULATOR

#include "sim_desktop.hpp"
#include "velmora/base/log.hpp"

namespace velmora::platform {

namespace {

constexpr std::string_view kLog = "velmora::platform::sim";

// A plain query is answered from the local copy, while a prompt goes to the simulator as a call.
// Each failure on either path reads as not trusted, so a lost connection can never grant trust.
class SimulatedAccessibility final : public Accessibility {
  public:
    SimulatedAccessibility(std::string socket_path, std::chrono::milliseconds timeout)
        : desktop_(detail::SimDesktop::shared(socket_path, timeout)) {}

    bool is_trusted(bool prompt) override {
        // Only a prompt is the simulator's business; the trust itself is read here.
        if (!prompt) {
            auto state = desktop_->read();
            if (!state) return unavailable(state.error());
            return state->trusted;
        }
        auto reply = desktop_->call("ax.is_trusted", {{"prompt", true}});
        if (!reply) return unavailable(reply.error());
        const auto trusted = reply->find("trusted");
        // A missing or non-boolean field counts as not trusted. The type is checked before get,
        // which would throw on another type.
        return trusted != reply->end() && trusted->is_boolean() && trusted->get<bool>();
    }

  private:
    // Returns false in all cases, so a failing branch can log and answer in one statement.
    static bool unavailable(const detail::SimFailure& failure) {
        VLOG_DEBUG(kLog, "simulated accessibility unavailable; reading as not trusted",
                   log::field("error", failure.text));
        return false;
    }

    std::shared_ptr<detail::SimDesktop> desktop_;
};

}  // namespace

std::unique_ptr<Accessibility> make_simulated_accessibility(std::string socket_path,
                                                            std::chrono::milliseconds timeout) {
    return std::make_unique<SimulatedAccessibility>(std::move(socket_path), timeout);
}

}  // namespace velmora::platform

#else

namespace velmora::platform {
// Null tells the caller that this build has no simulator support.
std::unique_ptr<Accessibility> make_simulated_accessibility(std::string,
                                                            std::chrono::milliseconds) {
    return nullptr;
}
}  // namespace velmora::platform

#endif  // VELMORA_SIMULATOR
