#pragma once
// The few hidapi calls the access layer makes, behind an interface so that the pump,
// the writer and the hot-plug watch can be driven by a fake in tests.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "hidraw_sysfs.hpp"
#include "velmora/platform/hid_backends.hpp"

namespace velmora::platform::detail {

struct RawIoResult {
    int count = 0;  // bytes, 0 for a read that timed out, < 0 on failure
    int err = 0;    // errno after a failure, 0 when unknown
    std::string text;
};

// One open handle. read() and write() are called from one thread each, never together
// on the same handle.
class RawHidDevice {
  public:
    virtual ~RawHidDevice() = default;
    virtual RawIoResult read(std::uint8_t* buffer, std::size_t size, int timeout_ms) = 0;
    virtual RawIoResult write(const std::uint8_t* data, std::size_t size) = 0;
};

struct RawOpenError {
    int err = 0;
    std::string text;
};

class RawHidBackend {
  public:
    virtual ~RawHidBackend() = default;
    virtual std::expected<std::vector<RawHidEntry>, std::string> enumerate() = 0;
    virtual std::expected<std::unique_ptr<RawHidDevice>, RawOpenError> open(
        const std::string& path) = 0;
};

std::shared_ptr<RawHidBackend> make_hidapi_backend();

// The access layer on any backend (tests pass a fake one).
std::unique_ptr<HidAccess> make_hidapi_access_on(std::shared_ptr<RawHidBackend> backend,
                                                 HidapiOptions options);

}  // namespace velmora::platform::detail
