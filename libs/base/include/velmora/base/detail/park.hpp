#pragma once
// Parking of asynchronous waits, shared by the primitives of velmora::base.
//
// A waiting operation is parked in its primitive's core (under the core's mutex). Waking it
// never completes it directly: the waker only posts a resumption to the operation's own
// executor, and that resumption settles the outcome under the core's mutex. Cancellation is
// delivered on the same executor, so "woken, then cancelled before it ran" is visible to the
// resumption, which then leaves the item (or hands the ownership on) instead of delivering a
// result that an awaitable operator would throw away.
//
// The guarantee assumes the awaiting coroutine runs on one thread or a strand, as Asio's own
// operations do.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

namespace velmora::base::detail {

enum class ParkPhase : unsigned char {
    parked,  // in the core's wait list
    woken,   // a resumption is posted (or about to be)
    done,    // settled
};

// The part of a parked operation that cores see. Fields are guarded by the owning core's mutex.
template <class R>
class ParkedOp : public std::enable_shared_from_this<ParkedOp<R>> {
  public:
    using Outcome = std::pair<std::error_code, R>;

    ParkPhase phase = ParkPhase::parked;
    bool cancelled = false;
    bool handed = false;   // ownership or a permit has been given to this operation
    bool expired = false;  // its deadline passed while it was parked
    // Set by a core that hands something over which only it can deliver (ownership of a
    // mutex): it must outlive the handle that released it until the operation is settled.
    std::shared_ptr<void> keep_core;

    virtual ~ParkedOp() = default;
    // Posts the resumption to the operation's executor. Call without the core's mutex.
    virtual void schedule() = 0;
};

inline bool cancels(asio::cancellation_type type) {
    constexpr auto any = asio::cancellation_type::terminal | asio::cancellation_type::partial |
                         asio::cancellation_type::total;
    return (type & any) != asio::cancellation_type::none;
}

// Core requirements:
//   void park(std::shared_ptr<ParkedOp<R>>);            initiation: park, or schedule at once
//   std::optional<Outcome> settle(ParkedOp<R>&);         on the executor; nullopt = parked again
//   void cancel_park(ParkedOp<R>&);                      from the cancellation slot
//   static Outcome gone();                               outcome once the core no longer exists
template <class Core, class R, class Handler>
class ParkedImpl final : public ParkedOp<R> {
  public:
    using Outcome = typename ParkedOp<R>::Outcome;

    ParkedImpl(Handler handler, const std::shared_ptr<Core>& core)
        : handler_(std::move(handler)),
          work_(asio::prefer(asio::get_associated_executor(handler_),
                             asio::execution::outstanding_work.tracked)),
          core_(core) {}

    void connect_cancellation() {
        auto slot = asio::get_associated_cancellation_slot(handler_);
        if (!slot.is_connected()) return;
        std::weak_ptr<ParkedImpl> weak =
            std::static_pointer_cast<ParkedImpl>(this->shared_from_this());
        slot.assign([weak](asio::cancellation_type type) {
            if (!cancels(type)) return;
            auto op = weak.lock();
            if (!op) return;
            if (auto core = op->core_.lock()) core->cancel_park(*op);
        });
    }

    void schedule() override {
        auto self = std::static_pointer_cast<ParkedImpl>(this->shared_from_this());
        asio::post(work_, [self = std::move(self)] { self->run(); });
    }

  private:
    void run() {
        std::optional<Outcome> outcome;
        if (auto core = core_.lock()) {
            outcome = core->settle(*this);
        } else {
            outcome = Core::gone();
        }
        if (!outcome) return;
        asio::get_associated_cancellation_slot(handler_).clear();
        auto handler = std::move(handler_);
        auto work = std::move(work_);
        std::move(handler)(outcome->first, std::move(outcome->second));
    }

    using Work =
        std::decay_t<decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                                           asio::execution::outstanding_work.tracked))>;

    Handler handler_;
    Work work_;  // keeps the awaiting context running while the operation waits
    std::weak_ptr<Core> core_;
};

struct NoHook {
    template <class Op>
    void operator()(const std::shared_ptr<Op>&) const {}
};

// Starts a parked wait on `core`, completing with void(std::error_code, R). `hook` sees the
// operation before it is parked (to arm a deadline, say).
template <class R, class Core, class Token, class Hook = NoHook>
auto async_park(std::shared_ptr<Core> core, Token&& token, Hook hook = {}) {
    return asio::async_initiate<Token, void(std::error_code, R)>(
        [](auto handler, std::shared_ptr<Core> core, Hook hook) {
            using Handler = std::decay_t<decltype(handler)>;
            auto op = std::make_shared<ParkedImpl<Core, R, Handler>>(std::move(handler), core);
            op->connect_cancellation();
            std::shared_ptr<ParkedOp<R>> base = std::move(op);
            hook(base);
            core->park(std::move(base));
        },
        token, std::move(core), std::move(hook));
}

// Takes a parked operation out of `list` and marks it woken; null when it is not there.
template <class R, class List>
std::shared_ptr<ParkedOp<R>> unpark(List& list, ParkedOp<R>& op) {
    if (op.phase != ParkPhase::parked) return nullptr;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->get() == &op) {
            auto taken = std::move(*it);
            list.erase(it);
            taken->phase = ParkPhase::woken;
            return taken;
        }
    }
    return nullptr;
}

// The usual cancellation step of a core: a parked operation leaves the list and is resumed
// with the cancellation; a woken one is marked so its resumption can undo the wake-up.
template <class R, class List>
std::shared_ptr<ParkedOp<R>> cancel_in_list(List& list, ParkedOp<R>& op) {
    if (op.phase == ParkPhase::woken) op.cancelled = true;
    auto taken = unpark(list, op);
    if (taken) taken->cancelled = true;
    return taken;
}

inline std::error_code aborted() {
    return asio::error::operation_aborted;
}

}  // namespace velmora::base::detail
