#pragma once
// Helpers for the settings-store tests: temporary folders and loading small documents.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "velmora/core/config.hpp"

namespace velmora::core::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "velmora-core-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        // Restore permissions that a test may have taken away, so removal succeeds.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
    std::string write(std::string_view name, std::string_view bytes) const {
        const std::string target = file(name);
        std::ofstream(target, std::ios::binary) << bytes;
        return target;
    }

  private:
    std::string path_;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline constexpr std::string_view kPath = "/cfg/velmora/config.toml";

inline std::expected<Config, ConfigError> load_text(std::string_view text) {
    return load_config_text(text, kPath);
}

// The configuration of `text`; fails the test when it does not load.
inline Config load_ok(std::string_view text) {
    auto config = load_text(text);
    EXPECT_TRUE(config.has_value())
        << (config ? ""
                   : config.error().display() + "\n" +
                         (config.error().causes().empty() ? std::string()
                                                          : config.error().causes()[0]));
    return config.value_or(Config{});
}

// The reader error of `text`, which must fail to parse.
inline ReaderError parse_error(std::string_view text) {
    auto config = load_text(text);
    if (config) {
        ADD_FAILURE() << "expected a parse error for:\n" << text;
        return {};
    }
    EXPECT_EQ(config.error().kind(), ConfigError::Kind::Parse) << config.error().display();
    return config.error().reader_error().value_or(ReaderError{});
}

// The one device "mx" described by the body of its table.
inline DeviceConfig device_ok(std::string_view body) {
    Config config = load_ok("schema_version = 3\n[devices.mx]\n" + std::string(body));
    auto it = config.devices.find("mx");
    EXPECT_NE(it, config.devices.end());
    return it == config.devices.end() ? DeviceConfig{} : it->second;
}

inline ReaderError device_error(std::string_view body) {
    return parse_error("schema_version = 3\n[devices.mx]\n" + std::string(body));
}

}  // namespace velmora::core::testing
