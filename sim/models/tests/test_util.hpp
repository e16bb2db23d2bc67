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

inline std::string squash(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c != ' ') out.push_back(c);
    return out;
}

inline std::string pad(std::string_view text, std::size_t bytes) {
    std::string out = squash(text);
    out.resize(bytes * 2, '0');
    return out;
}

// Reports as tables write them: spaces allowed, long reports (0x11) by their meaningful
// prefix, padded with zeros to 20 bytes.
inline std::string report(std::string_view text) {
    auto s = squash(text);
    if (s.starts_with("11") && s.size() < 40) s = pad(s, 20);
    return s;
}

inline std::vector<std::string> reports(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const auto& t : texts) out.push_back(report(t));
    return out;
}

struct Exchange {
    std::string request;
    std::vector<std::string> replies;  // in order; empty: no answer
};

// One open of an interface that writes requests and collects what comes back.
struct Probe {
    Recorder rec;
    std::unique_ptr<Handle> handle;

    Probe(SimWorld& sim, std::string_view key) : handle(sim.open(key, rec)) {}
    // Writes one report (a long request given by its prefix is padded) and returns everything
    // received since the last call.
    std::vector<std::string> write(std::string_view request) {
        auto r = squash(request);
        if (r.starts_with("11") && r.size() < 40) r = pad(r, 20);
        EXPECT_TRUE(handle && handle->write(hex(r))) << request;
        return rec.take();
    }
    std::vector<std::string> take() { return rec.take(); }
};

inline void run_table(SimWorld& sim, std::string_view key, const std::vector<Exchange>& table) {
    Probe probe(sim, key);
    ASSERT_TRUE(probe.handle);
    for (const auto& row : table)
        EXPECT_EQ(probe.write(row.request), reports(row.replies)) << "request " << row.request;
}

}  // namespace velmora::sim::testing
