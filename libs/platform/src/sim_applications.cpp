// The frontmost and running applications as velmora-sim keeps them; the frontmost one is read
// from the copy it keeps current here.

#include "velmora/platform/applications.hpp"

#if VELMORA_SIMULATOR

#include <limits>

#include "sim_desktop.hpp"
#include "velmora/base/log.hpp"

namespace velmora::platform {

namespace {

constexpr std::string_view kLog = "velmora::platform::sim";

class SimulatedApplications final : public Applications {
  public:
    // Objects made with the same path and timeout hold the same desktop while one of them lives,
    // so they share its connection and its copy.
    SimulatedApplications(std::string socket_path, std::chrono::milliseconds timeout)
        : desktop_(detail::SimDesktop::shared(socket_path, timeout)) {}

    // An empty result has two meanings that the caller cannot tell apart: no application is
    // frontmost, or the state could not be read. Only the debug log shows which.
    std::optional<std::string> frontmost_bundle_id() override {
        auto state = desktop_->read();
        if (!state) {
            unavailable(state.error());
            return std::nullopt;
        }
        return std::move(state->frontmost);
    }

    // Asked for rarely, so asked each time.
    std::size_t running_count(std::string_view bundle_id) override {
        auto reply = desktop_->call("app.running_count", {{"bundle_id", std::string(bundle_id)}});
        if (!reply) {
            unavailable(reply.error());
            return 0;
        }
        const auto count = reply->find("count");
        // A count that is missing, negative or fractional reads as 0, as a failed call does: 3
        // passes, -1 and 2.5 do not.
        if (count == reply->end() || !count->is_number_unsigned()) return 0;
        const auto value = count->get<std::uint64_t>();
        // Matters where size_t has 32 bits: 4294967297 would be cut to 1 by the cast, so it
        // becomes 0 instead. With 64 bits the test is never true.
        return value > std::numeric_limits<std::size_t>::max() ? 0
                                                               : static_cast<std::size_t>(value);
    }

  private:
    static void unavailable(const detail::SimFailure& failure) {
        VLOG_DEBUG(kLog, "simulated applications unavailable", log::field("error", failure.text));
    }

    std::shared_ptr<detail::SimDesktop> desktop_;
};

}  // namespace

std::unique_ptr<Applications> make_simulated_applications(std::string socket_path,
                                                          std::chrono::milliseconds timeout) {
    return std::make_unique<SimulatedApplications>(std::move(socket_path), timeout);
}

}  // namespace velmora::platform

#else

namespace velmora::platform {
std::unique_ptr<Applications> make_simulated_applications(std::string, std::chrono::milliseconds) {
    // Builds without the simulator get a null pointer here, so callers must test the result before
    // using it.
    return nullptr;
}
}  // namespace velmora::platform

#endif  // VELMORA_SIMULATOR
