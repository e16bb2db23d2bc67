#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "velmora/sim/world.hpp"

namespace velmora::sim::testing {

inline Bytes hex(std::string_view text) {
    std::string digits;
    for (char c : text)
        if (c != ' ') digits.push_back(c);
    auto bytes = from_hex(digits);
    EXPECT_TRUE(bytes) << "bad hex in test: " << text;
    return bytes.value_or(Bytes{});
}

// Collects what an open receives.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> reports;  // hex

    InputSink sink() {
        return [this](Bytes b) {
            std::lock_guard lock(mutex);
            reports.push_back(to_hex(b));
            changed.notify_all();
        };
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(reports, {});
    }
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10),
                                [&] { return reports.size() >= n; });
    }
};

// A world on virtual time with one fixture loaded.
struct SimWorld {
    std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>();
    World world{WorldOptions{clock, 100000}};

    explicit SimWorld(std::string_view fixture) {
        auto loaded = world.load_text(fixture);
        EXPECT_TRUE(loaded) << loaded.error();
    }
    std::unique_ptr<Handle> open(std::string_view key, Recorder& rec) {
        auto iface = world.find_key(key);
        EXPECT_TRUE(iface) << key;
        if (!iface) return nullptr;
        auto handle = iface->open(rec.sink());
        EXPECT_TRUE(handle) << handle.error().display();
        return handle ? std::move(*handle) : nullptr;
    }
};

}  // namespace velmora::sim::testing
