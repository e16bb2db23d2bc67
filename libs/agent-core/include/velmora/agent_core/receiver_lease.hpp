#pragma once
// The receiver lease: one permit that control capture holds while it runs, and an in-use flag
// with which a pairing session asks capture to let the receiver go.

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

namespace velmora::agent_core {

class ReceiverLease {
    struct State;

  public:
    // Holding one gives the permit back (and, for pairing, clears the in-use flag) when it
    // goes. Movable; usable from any thread.
    class Permit {
      public:
        Permit() = default;
        Permit(Permit&&) noexcept = default;
        Permit& operator=(Permit&&) noexcept;
        ~Permit();
        explicit operator bool() const { return state_ != nullptr; }
        void release();

      private:
        friend class ReceiverLease;
        Permit(std::shared_ptr<State> state, bool pairing)
            : state_(std::move(state)), pairing_(pairing) {}
        std::shared_ptr<State> state_;
        bool pairing_ = false;
    };

    ReceiverLease();
    ~ReceiverLease();
    ReceiverLease(const ReceiverLease&) = delete;
    ReceiverLease& operator=(const ReceiverLease&) = delete;

    // True while a pairing wants the receiver or holds it.
    bool in_use() const;

    // Capture side, never waits: the permit, unless it is taken or a pairing wants the
    // receiver (then the permit, if it was just taken, goes back at once).
    std::optional<Permit> try_take_for_capture();

    // Pairing side: sets the in-use flag and waits for the permit up to `timeout`. When the
    // timeout passes first the flag is cleared again and nothing is returned. Run it on a
    // strand (or a single-threaded runtime).
    asio::awaitable<std::optional<Permit>> take_for_pairing(
        std::chrono::steady_clock::duration timeout);

  private:
    std::shared_ptr<State> state_;
};

}  // namespace velmora::agent_core
