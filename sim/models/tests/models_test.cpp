// Byte-exact answers of the receiver and device models.

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace velmora::sim::testing {
namespace {

// The three slots give the model its three cases: slot 1 is online with a feature table, slot 2 is
// online without one, and slot 3 is offline. Byte order differs by field. The wpid 0xb034 goes out
// low byte first, as 34b0, in an arrival report, while the unit_id a1b2c3d4 is sent in the order
// it is written.
constexpr const char* kBolt = R"({"interfaces":[{"key":"bolt","product_id":"0xc548","receiver":{
  "uid":"ABCDEFGH12345678","slots":[
   {"slot":1,"wpid":"0xb034","kind":"mouse","unit_id":"a1b2c3d4","name":"MX Master 3S",
    "device":{"features":[{"id":"0x0001","version":2},{"id":"0x0005","type":"mouse"},{"id":"0x1d4b","version":5}]}},
   {"slot":2,"wpid":"0xb378","kind":"keyboard","unit_id":"5e6f7081","name":"A Very Long Keyboard Name"},
   {"slot":3,"wpid":"0x408a","kind":"mouse","online":false}]}}]})";

// The second byte of a request picks who answers: ff is the receiver itself, 01 to 06 a slot.
// Refusals from the receiver, and those for an offline or empty slot, use 8f, repeat the next two
// request bytes and then give the code. A connected device refuses HID++ 2.0 calls with ff in the
// feature index place instead. In those calls the fourth byte holds the function in its high half
// and the caller's software ID in its low half, and the reply echoes both.
TEST(BoltReceiver, RegistersAndRouting) {
    SimWorld sim(kBolt);
    // A name reply spends 7 of its 20 bytes on the header, register, parameters and length, which
    // leaves 13 for text. The length byte still gives the full size, 0x19 for 25 characters. In
    // the arrivals, 0x42 for slot 3 is the offline bit 0x40 plus 0x02 for a mouse. No row writes
    // the notification flags first, yet this receiver announces its slots.
    run_table(
        sim, "bolt",
        {
            {"10ff8102000000", {"10ff8102000300"}},                              // pairing count 3
            {"10ff8105000000", {"10ff8f81050200"}},                              // unknown register
            {"10ff83fb000000", {"11ff83fb 4142434445464748 3132333435363738"}},  // uid text
            {"10ff83b5510000", {"11ff83b5 51 02 0000 a1b2c3d4"}},  // pairing info, online mouse
            {"10ff83b5520000", {"11ff83b5 52 01 0000 5e6f7081"}},
            {"10ff83b5530000", {"11ff83b5 53 42"}},  // offline: bit 6
            {"10ff83b5540000", {"10ff8f83b50300"}},  // nothing paired in slot 4
            {"10ff83b5610100", {"11ff83b5 61 01 0c 4d58204d617374657220 3353"}},
            {"10ff83b5620100",
             {"11ff83b5 62 01 19 4120566572792 04c6f6e67204b"}},  // cut to 13 bytes
            {"10ff83b5610000", {"10ff8f83b50300"}},               // name needs 0x01
            {"10ff8002010000", {"10ff8f80020300"}},               // not the arrival trigger
            {"11ff82b5", {"10ff8f82b50200"}},
            {"10ff0011000000", {"10ff8f00110100"}},  // HID++ 2.0 ping to the receiver
            {"10ff8002020000",
             {"10ff8002000000", "10014100023 4b0", "10024100017 8b3", "10034100428a40"}},
            {"100100110000aa", {"11010011 0405aa"}},    // ping slot 1
            {"10010001000100", {"11010001 010002"}},    // getFeature FeatureSet
            {"10010001211000", {"11010001"}},           // absent feature
            {"10010101000000", {"11010101 03"}},        // feature count
            {"10010111030000", {"11010111 1d4b0005"}},  // getFeatureID 3
            {"10010301000000", {"1101ff03 01 07"}},     // unmodelled feature
            {"10010401000000", {"1101ff04 01 06"}},     // no such index
            {"10010051000000", {"1101ff00 51 07"}},     // no Root function 5
            {"10020011000000", {"11020011 0405"}},      // slot without a feature table
            {"10030011000000", {"10038f00110900"}},     // offline slot
            {"10050011000000", {"10058f00110800"}},     // empty slot
            {"10000011000000", {"10008f00110800"}},
        });
}

// Programs choose their own software ids (the Linux kernel driver 1, velmora a rotation over
// 2..15): every answer carries the request's, in byte 3 or in the error report's byte 4.
TEST(BoltReceiver, DevicesAnswerWithTheRequestsSoftwareId) {
    SimWorld sim(kBolt);
    run_table(sim, "bolt",
              {
                  {"1001001a0000aa", {"1101001a 0405aa"}},    // ping, id 0xA
                  {"10010002000100", {"11010002 010002"}},    // getFeature, id 2
                  {"1001011f030000", {"1101011f 1d4b0005"}},  // getFeatureID, id 15
                  {"10010309000000", {"1101ff03 09 07"}},     // unmodelled feature, id 9
                  {"10010057000000", {"1101ff00 57 07"}},     // no Root function 5, id 7
                  {"1003001e000000", {"10038f001e0900"}},     // offline slot, id 14
              });
}

TEST(BoltReceiver, NotificationFlagsRegisterKeepsItsValue) {
    SimWorld sim(kBolt);
    // The rows share one world and run in order, so the last read sees what the second row wrote.
    // The write itself is answered with zeros, not with the stored value, so only a read proves
    // that it was kept.
    run_table(sim, "bolt",
              {
                  {"10ff8100000000", {"10ff8100000000"}},
                  {"10ff8000000900", {"10ff8000000000"}},
                  {"10ff8100000000", {"10ff8100000900"}},
              });
}

// Slot 2 is listed before slot 1, but the arrivals are expected in slot order. The flag field adds
// 0x10 to the kind byte, so slot 1 reports 0x51: offline 0x40, flag 0x10 and keyboard 0x01.
constexpr const char* kUnifying = R"({"interfaces":[{"key":"u","product_id":"0xc52b","receiver":{
  "uid":"1234abcd","slots":[
   {"slot":2,"wpid":"0x406a","kind":"trackball","name":"A Fifteen Chars"},
   {"slot":1,"wpid":"0x4051","kind":"keyboard","flag":true,"online":false}]}}]})";

TEST(UnifyingReceiver, RegistersAndArrivals) {
    SimWorld sim(kUnifying);
    // Names are read with 0x40 for slot 1, 0x41 for slot 2 and so on, one lower than Bolt's 0x61
    // for slot 1. An occupied slot without a name answers length 0, while an empty slot is refused
    // with code 03. The uid is sent as the four bytes its hex digits spell, not as text.
    run_table(
        sim, "u",
        {
            {"10ff83b5030000", {"11ff83b5 03 1234abcd"}},
            {"10ff8102000000", {"10ff8102000200"}},
            // Wireless notifications are off: the trigger is acknowledged but announces nothing.
            {"10ff8002020000", {"10ff8002000000"}},
            {"10ff8100000000", {"10ff8100000000"}},
            {"10ff8000000100", {"10ff8000000000"}},
            {"10ff8002020000", {"10ff8002000000", "10014100515140", "1002410006 6a40"}},
            {"10ff83b5400000", {"11ff83b5 40 00"}},  // slot 1 has no name
            {"10ff83b5410000", {"11ff83b5 41 0f 41204669667465656e2043686172"}},  // 14 of 15 bytes
            {"10ff83b5420000", {"10ff8f83b50300"}},
            {"10ff83b5510000", {"10ff8f83b50300"}},  // no Bolt pairing info
            {"10ff83fb000000", {"10ff8f83fb0200"}},  // no Bolt uid register
            {"10020011000000", {"11020011 0405"}},
        });
}

// A feature's index is its place in this list counted from 1, because index 0 is Root. Thus 0x2201
// is index 6 and 0x1982 is index 7, and inserting an entry shifts the third byte of the requests
// for everything after it.
constexpr const char* kDevice = R"({"interfaces":[{"key":"dev","product_id":"0xc342","device":{
  "protocol":"4.2","features":[
   {"id":"0x0001","version":1},
   {"id":"0x0003","version":2,"entity_count":2,"unit_id":"01020304","transports":["usb","btle"],
    "model_ids":["0xc342","0x1234"],"extended_model_id":7,"serial":"  1234ABCD"},
   {"id":"0x0005","type":"keyboard"},
   {"id":"0x1004","percent":55,"level":"good","charging":"charging_slow"},
   {"id":"0x2121","multiplier":15,"has_invert":true,"has_switch":false,"raw_p2":24,"raw_p3":1,"resolution":"high"},
   {"id":"0x2201","dpi":800,"dpi_list":[400,{"from":800,"step":400,"to":3200}]},
   {"id":"0x1982","flags":"0x40"}]}}]})";

TEST(Hidpp20Device, FeatureCalls) {
    SimWorld sim(kDevice);
    // Order matters, since the writes to 0x2121 and 0x2201 are read back by later rows. In the DPI
    // list, e190 is the step marker 0xe000 plus 400, between the bounds 0320 (800) and 0c80
    // (3200). A request for 1000 lies halfway between 800 and 1200 and stores 800, though the
    // reply echoes 1000. Transports usb and btle combine as 0x08 and 0x02 into 0a, and unused
    // model IDs are zero.
    run_table(sim, "dev",
              {
                  {"10ff0011000000", {"11ff0011 0402"}},
                  {"10ff0001000100", {"11ff0001 010001"}},
                  {"10ff0001220100", {"11ff0001 060000"}},
                  {"10ff0001198200", {"11ff0001 074000"}},
                  {"10ff0001211000", {"11ff0001"}},
                  {"11ff0001220100", {"11ff0001 060000"}},  // long request
                  {"10ff0101000000", {"11ff0101 07"}},
                  {"10ff0111060000", {"11ff0111 22010000"}},
                  {"10ff0111070000", {"11ff0111 19824000"}},
                  {"10ff0111080000", {"11ffff01 11 02"}},
                  {"10ff0201000000", {"11ff0201 02 01020304 00 0a c342 1234 0000 07 01 00"}},
                  {"10ff0221000000", {"11ff0221 2020313233344142434400 00"}},
                  {"10ff0211000000", {"11ffff02 11 07"}},
                  {"10ff0321000000", {"11ff0321 00"}},
                  {"10ff0411000000", {"11ff0411 370404"}},
                  {"10ff0401000000", {"11ffff04 01 07"}},
                  {"10ff0501000000", {"11ff0501 0f081801"}},
                  {"10ff0511000000", {"11ff0511 02"}},
                  {"10ff0521050000", {"11ff0521 05"}},
                  {"10ff0511000000", {"11ff0511 05"}},
                  {"10ff0601000000", {"11ff0601 01"}},
                  {"10ff0611000000", {"11ff0611 00 0190 0320 e190 0c80"}},
                  {"10ff0611010000", {"11ffff06 11 02"}},  // no sensor 1
                  {"10ff0621000000", {"11ff0621 000320"}},
                  {"10ff06310004b0", {"11ff0631 0004b0"}},  // 1200: supported
                  {"10ff0621000000", {"11ff0621 0004b0"}},
                  {"10ff06310003e8", {"11ff0631 0003e8"}},  // 1000 snaps to 800
                  {"10ff0621000000", {"11ff0621 000320"}},
                  {"10ff0631001388", {"11ffff06 31 03"}},  // 5000: out of range
                  {"10ff0631000064", {"11ffff06 31 03"}},  // 100: out of range
                  {"10ff0701000000", {"11ffff07 01 07"}},
                  {"10ff0801000000", {"11ffff08 01 06"}},
                  {"10ff0021000000", {"11ffff00 21 07"}},
                  {"10010011000000", {}},  // not its device index
                  {"10ff00110000", {}},    // short report of 6 bytes
                  {"12ff0011000000", {}},
                  {"", {}},
              });
}

// With "reply" set to "request", an answer has the report length of its request, errors included.
// By default even a short request gets a long answer. A short report has only three parameter
// bytes, so the version 3 in the fourth appears only in the long reply.
TEST(Hidpp20Device, ReplyLengthFollowsTheRequestWhenAsked) {
    SimWorld sim(R"({"interfaces":[{"key":"d","product_id":"0xc342","device":{"reply":"request",
      "features":[{"id":"0x0001","version":3}]}}]})");
    run_table(
        sim, "d",
        {
            {"10ff0111010000", {"10ff0111000100"}},  // a short getFeatureID reply has no version
            {"11ff011101", {"11ff0111 00010003"}},
            {"10ff0111050000", {"10ffff01110200"}},
        });
}

// A device with protocol 1.0 answers the ping with a HID++ 1.0 error, 8f and code 01, just as the
// receiver does. That answer is how a caller can tell the two protocols apart.
TEST(Hidpp10Device, RejectsHidpp20Calls) {
    SimWorld sim(
        R"({"interfaces":[{"key":"d","product_id":"0xc342","device":{"protocol":"1.0"}}]})");
    run_table(sim, "d", {{"10ff0011000000", {"10ff8f00110100"}}});
}

// The short request is dropped without any reply or error, so a caller sees silence rather than a
// refusal. The ping answer 0405 also shows that protocol 4.5 applies when the fixture names none.
TEST(BluetoothInterface, CarriesLongReportsOnly) {
    SimWorld sim(
        R"({"interfaces":[{"key":"bt","product_id":"0xb034","usage_page":"0xff43","usage":"0x0202",
      "device":{"reply":"request","features":[{"id":"0x0001"}]}}]})");
    run_table(sim, "bt",
              {
                  {"10ff0011000000", {}},
                  {"11ff0011", {"11ff0011 0405"}},
              });
}

TEST(Hidpp20Device, BatteryCodesAndTypes) {
    // Raw codes pass through unchanged, so decoders can be fed values they must refuse.
    SimWorld sim(R"({"interfaces":[{"key":"d","product_id":"0xc342","device":{"features":[
      {"id":"0x1004","percent":5,"level":"0x06","charging":8},{"id":"0x0005","type":20}]}}]})");
    // 5 percent, level 0x06 and charging 8 come back as 050608, and the numeric type 20 as 0x14.
    // Names and numbers are both accepted in these fields.
    run_table(sim, "d",
              {
                  {"10ff0111000000", {"11ff0111 050608"}},
                  {"10ff0221000000", {"11ff0221 14"}},
              });
}

TEST(Hidpp20Device, RawDpiListIsSentAsGiven) {
    SimWorld sim(R"({"interfaces":[{"key":"d","product_id":"0xc342","device":{"features":[
      {"id":"0x2201","dpi_list_raw":"e0640320","dpi":400}]}}]})");
    // The raw list starts with the step marker e064 and has no lower bound before it, so there is
    // no range to check against. Setting 0x1f40, which is 8000, is therefore accepted although the
    // list's only plain value is 0320, or 800.
    run_table(
        sim, "d",
        {
            {"10ff0111000000", {"11ff0111 00 e0640320"}},
            {"10ff0131001f40", {"11ff0131 001f40"}},  // a list that does not decode refuses nothing
        });
}

}  // namespace
}  // namespace velmora::sim::testing
