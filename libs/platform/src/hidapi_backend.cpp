// hidapi over hidraw. Calls that touch hidapi's global state (init, open, close) are
// serialised; reads and writes use separate handles and need no lock.

#include <hidapi/hidapi.h>

#include <cerrno>
#include <mutex>

#include "raw_hid.hpp"

namespace velmora::platform::detail {

namespace {

// Taken by the destructor of HidapiDevice and by open(), the two places that change hidapi's
// global state.
std::mutex& hidapi_mutex() {
    static auto* m = new std::mutex;  // never destroyed: detached threads may still close
    return *m;
}

// Surrogates and values above 0x10FFFF become U+FFFD, so the output is always well-formed UTF-8.
// The branches choose one to four bytes by size: U+20AC is below 0x10000 and gives E2 82 AC, that
// is 0xE0 | 2, 0x80 | 2, 0x80 | 0x2C.
void append_utf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::optional<std::string> from_wide(const wchar_t* text) {
    if (text == nullptr) return std::nullopt;
    std::string out;
    for (; *text != L'\0'; ++text) append_utf8(out, static_cast<char32_t>(*text));
    return out;
}

// A null device asks hidapi for its global error, which is what a failed open leaves behind. No
// text at all becomes an empty string.
std::string error_text(hid_device* device) {
    auto text = from_wide(hid_error(device));
    return text ? *text : std::string();
}

// The static runs hid_init once and keeps its result, so a failed first attempt is final for the
// process. open() calls this with the mutex held.
bool ensure_init() {
    static bool ok = hid_init() == 0;
    return ok;
}

// Owns the handle from construction on and closes it exactly once; a null handle is never passed
// in, as open() returns earlier.
class HidapiDevice final : public RawHidDevice {
  public:
    explicit HidapiDevice(hid_device* device) : device_(device) {}
    ~HidapiDevice() override {
        std::lock_guard lock(hidapi_mutex());
        hid_close(device_);
    }

    RawIoResult read(std::uint8_t* buffer, std::size_t size, int timeout_ms) override {
        // Cleared first because hidapi may fail without setting errno; an old value would then
        // mislead classify_io_error, which takes 0 as "not set".
        errno = 0;
        RawIoResult r;
        r.count = hid_read_timeout(device_, buffer, size, timeout_ms);
        if (r.count < 0) {
            // Saved before error_text, whose allocations and library calls may overwrite errno.
            r.err = errno;
            r.text = error_text(device_);
        }
        return r;
    }

    RawIoResult write(const std::uint8_t* data, std::size_t size) override {
        errno = 0;
        RawIoResult r;
        r.count = hid_write(device_, data, size);
        if (r.count < 0) {
            r.err = errno;
            r.text = error_text(device_);
        }
        return r;
    }

  private:
    hid_device* device_;
};

class HidapiBackend final : public RawHidBackend {
  public:
    // Listed from sysfs, not with hid_enumerate: hidapi 0.13 reads each HID device's uevent
    // without checking it is still there, and crashes when a device goes away meanwhile.
    std::expected<std::vector<RawHidEntry>, std::string> enumerate() override {
        return list_hidraw_nodes("/sys", "/dev");
    }

    std::expected<std::unique_ptr<RawHidDevice>, RawOpenError> open(
        const std::string& path) override {
        // Held to the end of the function, so the global error text read after a failed open still
        // belongs to this call.
        std::lock_guard lock(hidapi_mutex());
        if (!ensure_init())
            return std::unexpected(RawOpenError{0, "hidapi could not be initialised"});
        errno = 0;
        hid_device* device = hid_open_path(path.c_str());
        if (device == nullptr) {
            // Braces evaluate left to right, so errno is copied before error_text can change it.
            RawOpenError e{errno, error_text(nullptr)};
            return std::unexpected(std::move(e));
        }
        return std::make_unique<HidapiDevice>(device);
    }
};

}  // namespace

std::shared_ptr<RawHidBackend> make_hidapi_backend() {
    return std::make_shared<HidapiBackend>();
}

}  // namespace velmora::platform::detail
