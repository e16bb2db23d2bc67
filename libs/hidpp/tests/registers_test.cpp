/*
 * Exercises the register reads and writes against a scripted in-memory transport, checking the
 * exact bytes sent and the value or error text that comes back. Rows of a table go through run_op,
 * which turns each operation's differently typed result into plain bytes or a debug string, so one
 * loop can compare them all. The responder has to be installed before the request is made, because
 * it pushes the replies when the write happens. Two further tests cover failures of the channel
 * itself and two paged reads waiting at the same time.
 */
#include "hidpp/registers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fake_transport.hpp"

namespace hidpp {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::FakeTransport;
using testing::hex;
using testing::run_sync;

// Text with fewer than N bytes leaves the tail zero and bytes past N are dropped, so arr<3>("01")
// gives 01 00 00.
template <std::size_t N>
std::array<std::uint8_t, N> arr(const char* text) {
    const Bytes b = hex(text);
    std::array<std::uint8_t, N> out{};
    std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
    return out;
}

template <std::size_t N>
Bytes bytes(const std::array<std::uint8_t, N>& a) {
    return Bytes(a.begin(), a.end());
}

// The wire form stays in a local because both iterators must come from one object; calling
// to_wire() twice would pair iterators of two different temporaries.
Bytes wire(const HidppMessage& m) {
    auto w = m.to_wire();
    return Bytes(w.span().begin(), w.span().end());
}

enum class Op { Get, Set, GetLong, SetLong };

// Runs one register operation; the success value as bytes (for the set operations: the
// reply's wire form), or the error's debug form.
std::expected<Bytes, std::string> run_op(HidppChannel& channel, Op op, DeviceIndex device,
                                         std::uint8_t reg, const char* args) {
    // The reads yield byte arrays and the writes a HidppMessage. The constexpr branch compiles
    // just the conversion that fits, since neither helper accepts the other's type.
    auto flatten = [](auto result) -> std::expected<Bytes, std::string> {
        if (!result) return std::unexpected(result.error().debug());
        if constexpr (std::is_same_v<std::decay_t<decltype(*result)>, HidppMessage>) {
            return wire(*result);
        } else {
            return bytes(*result);
        }
    };
    switch (op) {
        case Op::Get:
            return flatten(run_sync(get_register(channel, device, reg, arr<3>(args))));
        case Op::Set:
            return flatten(run_sync(set_register(channel, device, reg, arr<3>(args))));
        case Op::GetLong:
            return flatten(run_sync(get_long_register(channel, device, reg, arr<3>(args))));
        // The one operation with sixteen argument bytes; the long read still sends three and gets
        // its sixteen in the reply.
        case Op::SetLong:
            return flatten(run_sync(set_long_register(channel, device, reg, arr<16>(args))));
    }
    // Reached only when op holds a value outside the enumerators; it gives that path a return
    // value.
    return std::unexpected("unreachable");
}

TEST(Registers, RequestsAndReplies) {
    const char* sixteen = "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10";
    struct Case {
        const char* name;
        // Short reports first, then long ones. With {false, true} a read that would fit seven
        // bytes goes out as a 20-byte 11 report, its arguments padded with zeros.
        ReportKinds kinds;
        Op op;
        DeviceIndex device;
        std::uint8_t reg;
        const char* args;
        // The single report expected on the wire. In 10 FF 81 02 00 00 00 the bytes are report id,
        // device, sub-id, register and three arguments.
        const char* sent;
        // Order matters in the row with foreign reports: three errors that differ in register,
        // device or sub-id come first, and the request must still be waiting when the fourth
        // answer matches.
        std::vector<const char*> answers;                // pushed on the write, in order
        std::expected<std::string, std::string> result;  // value bytes, or error debug
    };
    // An error reply such as 10 FF 8F 81 02 01 00 has 8F in the sub-id place, then repeats the
    // failed sub-id 81 and register 02, then gives code 01. Code 00 still counts as an error,
    // while 0D maps to no known code and becomes UnsupportedResponse. Replies may come in either
    // report length: a long answer to a short read is cut to three bytes, and a short answer to a
    // long read is filled with zeros to sixteen.
    const Case cases[] = {
        {"get",
         {true, true},
         Op::Get,
         0xFF,
         0x02,
         "00 00 00",
         "10 FF 81 02 00 00 00",
         {"10 FF 81 02 00 03 00"},
         "00 03 00"},
        {"get, long reply",
         {true, true},
         Op::Get,
         0xFF,
         0x02,
         "00 00 00",
         "10 FF 81 02 00 00 00",
         {"11 FF 81 02 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16"},
         "07 08 09"},
        {"get, invalid sub-id",
         {true, true},
         Op::Get,
         0xFF,
         0x02,
         "00 00 00",
         "10 FF 81 02 00 00 00",
         {"10 FF 8F 81 02 01 00"},
         std::unexpected("RegisterAccess(InvalidSubId)")},
        {"get, code 0",
         {true, true},
         Op::Get,
         0xFF,
         0x02,
         "00 00 00",
         "10 FF 81 02 00 00 00",
         {"10 FF 8F 81 02 00 00"},
         std::unexpected("RegisterAccess(Success)")},
        {"get, code 0x0D",
         {true, true},
         Op::Get,
         0xFF,
         0x02,
         "00 00 00",
         "10 FF 81 02 00 00 00",
         {"10 FF 8F 81 02 0D 00"},
         std::unexpected("UnsupportedResponse")},
        {"get, long error report",
         {true, true},
         Op::Get,
         0xFF,
         0x02,
         "00 00 00",
         "10 FF 81 02 00 00 00",
         {"11 FF 8F 81 02 0C 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
         std::unexpected("RegisterAccess(WrongPinCode)")},
        // Error reports for another register or device leave the request waiting.
        {"get, foreign error reports",
         {true, true},
         Op::Get,
         0xFF,
         0x02,
         "00 00 00",
         "10 FF 81 02 00 00 00",
         {"10 FF 8F 81 05 02 00", "10 01 8F 81 02 02 00", "10 FF 8F 80 02 02 00",
          "10 FF 81 02 00 01 00"},
         "00 01 00"},
        {"get on a long-only channel",
         {false, true},
         Op::Get,
         0xFF,
         0x02,
         "01 02 03",
         "11 FF 81 02 01 02 03 00 00 00 00 00 00 00 00 00 00 00 00 00",
         {"10 FF 81 02 00 03 00"},
         "00 03 00"},
        {"set",
         {true, true},
         Op::Set,
         0xFF,
         0x00,
         "00 09 00",
         "10 FF 80 00 00 09 00",
         {"10 FF 80 00 00 00 00"},
         "10 FF 80 00 00 00 00"},
        {"set, busy",
         {true, true},
         Op::Set,
         0x01,
         0x00,
         "00 09 00",
         "10 01 80 00 00 09 00",
         {"10 01 8F 80 00 07 00"},
         std::unexpected("RegisterAccess(Busy)")},
        {"get long",
         {true, true},
         Op::GetLong,
         0xFF,
         0xB5,
         "20 00 00",
         "10 FF 83 B5 20 00 00",
         {"11 FF 83 B5 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10"},
         sixteen},
        {"get long, short reply",
         {true, true},
         Op::GetLong,
         0xFF,
         0xB5,
         "20 00 00",
         "10 FF 83 B5 20 00 00",
         {"10 FF 83 B5 01 02 03"},
         "01 02 03 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"set long",
         {true, true},
         Op::SetLong,
         0xFF,
         0xC0,
         sixteen,
         "11 FF 82 C0 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10",
         {"10 FF 82 C0 00 00 00"},
         "10 FF 82 C0 00 00 00"},
        {"set long on a long-only channel",
         {false, true},
         Op::SetLong,
         0xFF,
         0xC0,
         sixteen,
         "11 FF 82 C0 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10",
         {"10 FF 82 C0 00 00 00"},
         "10 FF 82 C0 00 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new transport and channel per row, so that written() holds nothing but this row's
        // request and no leftover answer can reach the next one.
        auto transport = std::make_shared<FakeTransport>(c.kinds);
        auto channel = testing::open_fake_channel(transport, ChannelOptions{50ms, 1ms});
        ASSERT_TRUE(channel);
        transport->set_responder(
            [answers = c.answers](std::span<const std::uint8_t>, FakeTransport& t) {
                for (const char* a : answers) t.push_input(hex(a));
            });
        auto result = run_op(*channel, c.op, c.device, c.reg, c.args);
        // Comparing the whole list, not just its first entry, also catches a repeated or
        // additional write.
        EXPECT_EQ(transport->written(), std::vector<Bytes>{hex(c.sent)});
        if (c.result) {
            // A failed ASSERT leaves the test function, so the rows after it do not run; the trace
            // names the row at fault.
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(*result, hex(*c.result));
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.result.error());
        }
    }
}

TEST(Registers, ChannelFailures) {
    auto transport = std::make_shared<FakeTransport>(ReportKinds{true, false});
    auto channel = testing::open_fake_channel(transport, ChannelOptions{50ms, 1ms});
    ASSERT_TRUE(channel);
    // No responder is set yet, so the write goes out, nothing answers and the wait runs into its
    // time limit.
    EXPECT_EQ(run_op(*channel, Op::Get, 0xFF, 0x02, "00 00 00"),
              std::unexpected(std::string("Channel(Timeout)")));
    // Sixteen argument bytes cannot fit a short report and this channel has no long ones, so the
    // write is refused rather than cut. The reverse case, a short request on a long-only channel,
    // is widened instead.
    EXPECT_EQ(run_op(*channel, Op::SetLong, 0xFF, 0xC0, ""),
              std::unexpected(std::string("Channel(MessageTypeNotSupported)")));
    // Set after the timeout check, which needs its write to succeed. The transport's own error
    // text must come through inside the channel error.
    transport->set_write_error(testing::fake_error("gone"));
    EXPECT_EQ(run_op(*channel, Op::Set, 0xFF, 0x00, "00 00 00"),
              std::unexpected(std::string("Channel(Implementation(FakeError(gone)))")));
}

// Two pages of one register read at once, the first never answered: each read takes only the
// reply of its own page, so the silent one costs nothing but itself.
TEST(Registers, PagedReadsTakeOnlyTheirOwnPage) {
    auto transport = std::make_shared<FakeTransport>(ReportKinds{true, true});
    auto channel = testing::open_fake_channel(transport, ChannelOptions{100ms, 1ms});
    ASSERT_TRUE(channel);
    transport->set_responder([](std::span<const std::uint8_t> written, FakeTransport& t) {
        // Index 4 is the first argument, here the page number, after report id, device, sub-id and
        // register. The size test guards that index.
        if (written.size() > 4 && written[4] == 0x41)
            t.push_input(hex("11 FF 83 B5 41 02 4D 37 00 00 00 00 00 00 00 00 00 00 00 00"));
    });
    asio::io_context context(1);
    // The silent read is spawned first and shares device, sub-id and register with the other. If
    // replies were matched on those alone, this older request could take the answer meant for page
    // 0x41.
    auto silent = asio::co_spawn(
        context, get_long_register_page(*channel, 0xFF, 0xB5, std::array<std::uint8_t, 3>{0x40}),
        asio::use_future);
    auto answered = asio::co_spawn(
        context, get_long_register_page(*channel, 0xFF, 0xB5, std::array<std::uint8_t, 3>{0x41}),
        asio::use_future);
    // Neither coroutine starts before this call, and it returns once both have finished, so the
    // get() calls below do not block.
    context.run();
    auto page41 = answered.get();
    ASSERT_TRUE(page41) << page41.error().debug();
    // The page number stays in the value as its first byte.
    EXPECT_EQ(bytes(*page41), hex("41 02 4D 37 00 00 00 00 00 00 00 00 00 00 00 00"));
    auto page40 = silent.get();
    ASSERT_FALSE(page40);
    EXPECT_EQ(page40.error().debug(), "Channel(Timeout)");
}

}  // namespace
}  // namespace hidpp
