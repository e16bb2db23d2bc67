#pragma once
// Coroutines a loop spawns beside itself (forwarders, tickers) that must not outlive it: when
// the owner goes, every child still running is cancelled. Run on the owner's executor.

#include <asio/any_io_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <exception>
#include <memory>
#include <vector>

namespace velmora::agent_core::detail {

class ChildTasks {
  public:
    explicit ChildTasks(asio::any_io_executor executor) : executor_(std::move(executor)) {}
    ~ChildTasks() {
        for (auto& signal : signals_) signal->emit(asio::cancellation_type::terminal);
    }
    ChildTasks(const ChildTasks&) = delete;
    ChildTasks& operator=(const ChildTasks&) = delete;

    template <class Awaitable>
    void spawn(Awaitable work) {
        // The completion handler keeps the signal alive as long as the child runs.
        auto signal = std::make_shared<asio::cancellation_signal>();
        asio::co_spawn(
            executor_, std::move(work),
            asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
        signals_.push_back(std::move(signal));
    }

  private:
    asio::any_io_executor executor_;
    std::vector<std::shared_ptr<asio::cancellation_signal>> signals_;
};

}  // namespace velmora::agent_core::detail
