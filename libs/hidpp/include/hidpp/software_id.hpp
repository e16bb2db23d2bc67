#pragma once
// The software ids of this process's HID++ 2.0 requests. A reply carries its request's id,
// and so does every other program's: 0 marks device notifications and 1 is what the Linux
// kernel's HID++ drivers send, so requests use neither and rotate over 2 to 15 instead.

#include <atomic>
#include <cstdint>

#include "hidpp/protocol.hpp"

namespace hidpp {

inline constexpr SoftwareId kFirstRequestSoftwareId = 2;
inline constexpr SoftwareId kLastRequestSoftwareId = 15;
inline constexpr unsigned kRequestSoftwareIdCount =
    kLastRequestSoftwareId - kFirstRequestSoftwareId + 1;

// Hands out 2, 3, ... 15, 2, ... from a start the seed picks; safe from any thread. Seeds one
// or two apart (the pids of programs started together) start five or four ids apart, so that
// two such programs doing the same requests in step, one a request or two behind the other,
// still use different ids.
class SoftwareIdRotation {
  public:
    explicit SoftwareIdRotation(std::uint64_t seed)
        : step_(seed % kRequestSoftwareIdCount * 5 % kRequestSoftwareIdCount) {}

    SoftwareId next() {
        const std::uint64_t step = step_.fetch_add(1, std::memory_order_relaxed);
        return static_cast<SoftwareId>(kFirstRequestSoftwareId + step % kRequestSoftwareIdCount);
    }

  private:
    std::atomic<std::uint64_t> step_;
};

// One rotation for the whole process, so that requests of its channels on one interface
// differ while fewer than 14 are in flight. It starts where the process id puts it, so that
// two of our programs started together draw different ids.
SoftwareIdRotation& process_software_ids();

// The id for the next request: every HID++ 2.0 request builder takes one.
inline SoftwareId next_software_id() {
    return process_software_ids().next();
}

}  // namespace hidpp
