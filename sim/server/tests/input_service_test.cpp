// The input service in process: what the record of posted events keeps.

#include "input_service.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velmora::sim::server {
namespace {

using nlohmann::json;

class Service {
  public:
    explicit Service(PostedLimits limits) : service_(io_, limits) {}

    json call(const std::string& method, const json& params = json::object()) {
        json answer;
        service_.handle(1, [](const json&) {}, method, params,
                        [&](std::expected<json, std::string> a) {
                            answer = a ? *a : json{{"error", a.error()}};
                        });
        return answer;
    }

  private:
    asio::io_context io_;
    InputService service_;
};

// The records a post makes, as control.posted shows them (with no tap, an event posted at the
// HID level loops back untapped).
json dock_record(std::size_t seq, const std::string& name) {
    return {{"seq", seq}, {"what", "dock"}, {"name", name}};
}
json event_record(std::size_t seq, const json& event) {
    return {{"seq", seq}, {"what", "event"}, {"tap", 0}, {"event", event}, {"loopback", "untapped"}};
}

// The newest records that fit both limits, and the newest one in any case.
json newest_that_fit(const std::vector<json>& records, PostedLimits limits) {
    std::size_t bytes = 0;
    std::size_t first = records.size();
    while (first > 0) {
        const std::size_t size = records[first - 1].dump().size();
        const std::size_t count = records.size() - first + 1;
        if (count > 1 && (count > limits.records || bytes + size > limits.bytes)) break;
        bytes += size;
        --first;
    }
    return json(std::vector<json>(records.begin() + static_cast<std::ptrdiff_t>(first),
                                  records.end()));
}

// The record is capped by its JSON text as well as by count, dropping the oldest first; its
// sequence numbers go on across drops and clears.
TEST(InputService, PostedRecordKeepsTheNewestWithinItsCountAndItsSize) {
    const struct {
        const char* name;
        PostedLimits limits;
        int posts;
        bool with_events;  // every other post an event, whose loop-back verdict counts too
    } cases[] = {
        {"under both limits", {100, 1 << 20}, 5, true},
        {"the size drops the oldest", {100, 600}, 20, false},
        {"loop-back verdicts count in the size", {100, 700}, 20, true},
        {"the count drops the oldest", {3, 1 << 20}, 6, true},
        {"the newest stays, however large", {100, 40}, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Service service(c.limits);
        std::vector<json> made;
        for (int i = 0; i < c.posts; ++i) {
            const auto seq = static_cast<std::size_t>(i);
            if (c.with_events && i % 2 == 1) {
                const json event = {{"kind", "Plain"}, {"type", 10}, {"flags", i}};
                ASSERT_EQ(service.call("post.event", {{"event", event}, {"tap", 0}}),
                          json::object());
                made.push_back(event_record(seq, event));
            } else {
                const std::string name = "notification " + std::to_string(i);
                ASSERT_TRUE(service.call("post.dock", {{"name", name}}).contains("status"));
                made.push_back(dock_record(seq, name));
            }
        }
        EXPECT_EQ(service.call("control.posted")["posted"], newest_that_fit(made, c.limits));

        ASSERT_EQ(service.call("control.clear_posted"), json::object());
        ASSERT_TRUE(service.call("post.dock", {{"name", "after"}}).contains("status"));
        EXPECT_EQ(service.call("control.posted")["posted"],
                  json::array({dock_record(static_cast<std::size_t>(c.posts), "after")}));
    }
}

}  // namespace
}  // namespace velmora::sim::server
