// `velmora list` and `velmora diag features` on the real kernel HID stack: velmora-sim
// presents the demo desk through /dev/uhid and velmora reads the hidraw nodes the kernel made,
// with VELMORA_SIM unset. The same commands through the simulator's socket are what the
// simulator end-to-end tests check; the kernel path must print the same bytes.
//
// VELMORA_VM_DRIVERS says where it runs: "record" on the host, where the commands run through
// the socket and their output is written to VELMORA_VM_EXPECTED; "generic" (hid-generic alone)
// and "logitech" (with hid-logitech-dj and hid-logitech-hidpp) inside the virtual machine of
// scripts/vm-test.sh, where the kernel path is compared with what was recorded.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "agent_process.hpp"
#include "sim_process.hpp"
#include "subprocess.hpp"
#include "velmora/platform/hid_backends.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string drivers() {
    const char* d = std::getenv("VELMORA_VM_DRIVERS");
    return d ? d : "";
}

// One hidraw node as sysfs shows it.
struct Node {
    std::string path;  // /dev/hidrawN
    std::string phys;  // "velmora-sim/<fixture key>" for the simulator's own devices
    std::uint16_t product = 0;
    bool behind_hid_device = false;  // made by a receiver driver for a paired device
};

std::vector<Node> hidraw_nodes() {
    std::vector<Node> out;
    std::error_code ec;
    for (fs::directory_iterator it("/sys/class/hidraw", ec), end; !ec && it != end;
         it.increment(ec)) {
        Node n;
        n.path = "/dev/" + it->path().filename().string();
        const auto device = fs::canonical(it->path() / "device", ec);
        if (ec) continue;
        // A kernel HID device is named bus:vendor:product.counter (0003:046D:C52B.0003).
        const auto parent = device.parent_path().filename().string();
        n.behind_hid_device =
            parent.size() >= 19 && parent[4] == ':' && parent[9] == ':' && parent[14] == '.';
        std::ifstream uevent(device / "uevent");
        for (std::string line; std::getline(uevent, line);) {
            if (line.starts_with("HID_PHYS=")) n.phys = line.substr(9);
            // HID_ID=0003:0000046D:0000C52B
            if (line.starts_with("HID_ID=") && line.size() == 29)
                n.product =
                    static_cast<std::uint16_t>(std::strtoul(line.c_str() + 25, nullptr, 16));
        }
        out.push_back(std::move(n));
    }
    std::ranges::sort(out, {}, &Node::path);
    return out;
}

// Polls until `condition` holds; false after a minute (the kernel makes nodes in a moment).
template <class F>
bool eventually(F condition) {
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms))
        if (condition()) return true;
    return condition();
}

std::size_t count_nodes(const std::string& key) {
    return std::ranges::count_if(hidraw_nodes(),
                                 [&](const Node& n) { return n.phys == "velmora-sim/" + key; });
}
std::size_t count_children(std::uint16_t product) {
    return std::ranges::count_if(
        hidraw_nodes(), [&](const Node& n) { return n.behind_hid_device && n.product == product; });
}

std::string describe_nodes() {
    std::string out = "\nhidraw nodes:";
    for (const auto& n : hidraw_nodes()) {
        char product[8];
        std::snprintf(product, sizeof product, "%04x", n.product);
        out += "\n  " + n.path + " " + n.phys + " " + product +
               (n.behind_hid_device ? " (behind a HID device)" : "");
    }
    return out;
}

const std::vector<std::string> kDemoKeys = {"bolt", "bolt-mouse-if", "unifying", "wired-keyboard",
                                            "wired-keyboard-kbd-if"};

bool recording() {
    return drivers() == "record";
}

fs::path expected_dir() {
    const char* d = std::getenv("VELMORA_VM_EXPECTED");
    return d ? d : "/expected";
}

// One simulator for the suite: starting one is slow on an emulated CPU. Each test leaves the
// desk as it found it.
class KernelDesk : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (drivers().empty()) return;
        std::vector<std::string> extra;
        if (!recording()) extra.push_back("--uhid");
        sim_ = new e2e::Simulator(fs::path(VELMORA_FIXTURES) / "demo.json", extra);
    }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }

    void SetUp() override {
        if (drivers().empty())
            GTEST_SKIP() << "runs inside the virtual machine of scripts/vm-test.sh";
        wait_for_desk();
    }

    static void wait_for_desk() {
        if (recording()) return;
        ASSERT_TRUE(eventually([&] {
            return std::ranges::all_of(kDemoKeys,
                                       [](const auto& k) { return count_nodes(k) == 1; });
        })) << "the kernel did not make a hidraw node for every interface"
            << describe_nodes();
        // With the receiver driver, the Unifying receiver's mouse gets a node of its own.
        if (drivers() == "logitech") {
            ASSERT_TRUE(eventually([] { return count_children(0x406a) == 1; }))
                << "hid-logitech-dj made no node for the paired mouse" << describe_nodes();
        }
    }

    // The command as a user runs it: through the kernel, or through the socket when recording.
    static e2e::Exited velmora(const std::vector<std::string>& args) {
        e2e::TempDir home;
        e2e::Environment env{{"HOME", home.path().string()}};
        if (recording()) env["VELMORA_SIM"] = sim_->socket().string();
        const auto start = std::chrono::steady_clock::now();
        auto r = e2e::run(VELMORA_BIN, args, e2e::base_environment(env));
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        std::printf("vm-time: velmora %s: %lld ms\n", args[0].c_str(),
                    static_cast<long long>(ms.count()));
        return r;
    }

    // The entries of a list, in a fixed order: a replugged receiver comes last on the kernel
    // path, which lists devices in the order they arrived.
    static std::vector<std::string> sorted_entries(const std::string& text) {
        std::vector<std::string> out;
        for (std::size_t at = 0; at < text.size();) {
            auto end = text.find("\n\n", at);
            if (end == std::string::npos) end = text.size();
            out.push_back(text.substr(at, end - at));
            if (!out.back().ends_with('\n')) out.back() += '\n';
            at = end + 2;
        }
        std::ranges::sort(out);
        return out;
    }

    // Records the command's output under `name`, or checks the kernel path against it.
    static void expect_recorded(const std::string& name, const std::vector<std::string>& args,
                                bool any_order = false) {
        const auto r = velmora(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const auto file = expected_dir() / (name + ".txt");
        if (recording()) {
            std::ofstream(file, std::ios::binary) << r.out;
            return;
        }
        std::ifstream in(file, std::ios::binary);
        ASSERT_TRUE(in) << "nothing recorded at " << file;
        const std::string expected((std::istreambuf_iterator<char>(in)), {});
        if (any_order)
            EXPECT_EQ(sorted_entries(r.out), sorted_entries(expected));
        else
            EXPECT_EQ(r.out, expected);
    }

    static inline e2e::Simulator* sim_ = nullptr;
};

TEST_F(KernelDesk, ListAndFeatureDumpPrintWhatTheSimulatorPrints) {
    expect_recorded("list", {"list"});
    expect_recorded("features", {"diag", "features"});
    if (recording()) {
        // The headers the simulator end-to-end test of the demo desk expects.
        std::ifstream in(expected_dir() / "list.txt");
        std::vector<std::string> headers;
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && line[0] != ' ') headers.push_back(line);
        EXPECT_EQ(headers,
                  (std::vector<std::string>{
                      "Logi Bolt Receiver (8C1D4B2A99E04F21, vid=046d pid=c548)",
                      "Unifying Receiver (1234ABCD, vid=046d pid=c52b)",
                      "G512 Carbon Mechanical Gaming Keyboard (\u2014, vid=046d pid=c342)"}));
    }
    // The kernel's own HID++ traffic on the receivers must not disturb ours: once more.
    if (drivers() == "logitech") expect_recorded("list", {"list"});
}

TEST_F(KernelDesk, UnplugAndReplugAreSeen) {
    sim_->call("control.unplug", {{"key", "unifying"}});
    if (!recording()) {
        ASSERT_TRUE(eventually([] { return count_nodes("unifying") == 0; }));
        if (drivers() == "logitech") {
            ASSERT_TRUE(eventually([] { return count_children(0x406a) == 0; }));
        }
    }
    expect_recorded("list-unplugged", {"list"});
    sim_->call("control.plug", {{"key", "unifying"}});
    wait_for_desk();
    expect_recorded("list-replugged", {"list"}, true);
}

TEST_F(KernelDesk, NodesRefusedForLackOfAccessRightsAreNamed) {
    if (recording()) GTEST_SKIP() << "needs the kernel's hidraw nodes";
    // The kernel makes hidraw nodes root's alone (0600); an ordinary user may not open them.
    std::set<std::string> hidpp_nodes;
    for (const auto& n : hidraw_nodes())
        if (n.phys == "velmora-sim/bolt" || n.phys == "velmora-sim/unifying" ||
            n.phys == "velmora-sim/wired-keyboard")
            hidpp_nodes.insert(n.path);
    // The build tree may sit below a folder only root can enter (a private temporary clone):
    // the ordinary user runs a copy in the virtual machine's own memory.
    const std::filesystem::path copy = "/tmp/velmora-as-user/velmora";
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file(VELMORA_BIN, copy,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(copy.parent_path(), std::filesystem::perms(0755));
    std::filesystem::permissions(copy, std::filesystem::perms(0755));
    // The virtual machine's /etc/passwd has this ordinary user.
    const auto r = e2e::run("/bin/busybox",
                            {"su", "velmora-user", "-s", "/bin/sh", "-c", copy.string() + " list"},
                            e2e::base_environment());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string head = "Error: no HID++ device could be opened: access to ";
    const std::string tail =
        " was refused\n\nCaused by:\n    read and write access to /dev/hidraw* is needed (the "
        "README says how to grant it)\n";
    const auto at = r.err.rfind(head);
    ASSERT_NE(at, std::string::npos) << r.err;
    ASSERT_TRUE(r.err.ends_with(tail)) << r.err;
    std::set<std::string> named;
    std::istringstream list(
        r.err.substr(at + head.size(), r.err.size() - at - head.size() - tail.size()));
    for (std::string node; std::getline(list >> std::ws, node, ',');) named.insert(node);
    EXPECT_EQ(named, hidpp_nodes);
}

// How many HID++ requests the kernel's drivers send to the devices when the Unifying receiver
// is asked to announce its devices, as our inventory asks on every scan.
TEST_F(KernelDesk, KernelRequestsPerArrivalTrigger) {
    if (recording()) GTEST_SKIP() << "needs the kernel's drivers";
    std::string receiver;
    for (const auto& n : hidraw_nodes())
        if (n.phys == "velmora-sim/unifying") receiver = n.path;
    ASSERT_FALSE(receiver.empty());
    const auto unifying = sim_->id_of("unifying");
    auto writes = [&] {
        return std::ranges::count_if(sim_->trace(),
                                     [&](const auto& w) { return w.first == unifying; });
    };
    // Until no request has come for two seconds (the drivers probe a device they see arrive).
    auto settle = [&] {
        auto last = writes();
        for (int quiet = 0, rounds = 0; quiet < 20 && rounds < 600; ++rounds) {
            std::this_thread::sleep_for(100ms);
            const auto now = writes();
            quiet = now == last ? quiet + 1 : 0;
            last = now;
        }
        return last;
    };
    settle();
    sim_->call("control.clear_trace");
    const int fd = ::open(receiver.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::uint8_t trigger[] = {0x10, 0xFF, 0x80, 0x02, 0x02, 0x00, 0x00};
    ASSERT_EQ(::write(fd, trigger, sizeof trigger), static_cast<ssize_t>(sizeof trigger));
    const auto total = settle();
    ::close(fd);
    const auto kernel_requests = total - 1;
    std::printf("vm-figure: drivers=%s kernel HID++ requests per arrival trigger: %ld\n",
                drivers().c_str(), static_cast<long>(kernel_requests));
    for (const auto& w : sim_->trace())
        if (w.first == unifying) std::printf("vm-figure:   %s\n", w.second.c_str());
    if (drivers() == "generic") {
        EXPECT_EQ(kernel_requests, 0);
    }
}

#ifdef VELMORA_AGENT_BIN
// The agent's threads: name per thread.
std::multiset<std::string> agent_threads(pid_t pid) {
    std::multiset<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "task", ec), end;
         !ec && it != end; it.increment(ec)) {
        std::ifstream comm(it->path() / "comm");
        std::string name;
        std::getline(comm, name);
        out.insert(name);
    }
    return out;
}

std::string thread_names(const std::multiset<std::string>& threads) {
    std::string out;
    for (const auto& t : threads) out += " [" + t + "]";
    return out;
}

// Read until three readings in a row agree: the write workers of a push come and go.
std::multiset<std::string> settled_threads(pid_t pid) {
    auto last = agent_threads(pid);
    for (int i = 0, same = 0; i < 300 && same < 3; ++i) {
        std::this_thread::sleep_for(200ms);
        auto now = agent_threads(pid);
        same = now == last ? same + 1 : 0;
        last = std::move(now);
    }
    return last;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        ++n;
    return n;
}

// The agent's lines of the core and its warnings, for a failure's message.
std::string agent_story(const std::string& err) {
    std::string out;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (line.find("velmora_hid::inventory::probe") == std::string::npos) out += line + "\n";
    return out.size() > 20000 ? out.substr(out.size() - 20000) : out;
}

// The receivers go away while the agent's scan is probing them and come back within its
// budget: on the kernel path too the mice are seen gone, get their settings again, and the
// agent is left with the threads it had. What the access layer announces meanwhile holds no
// interface that comes and goes.
TEST_F(KernelDesk, ReceiversUnpluggedMidProbeAreSeenGoneAndGetTheirSettingsBack) {
    if (recording()) GTEST_SKIP() << "needs the kernel's hidraw nodes";
    struct Mouse {
        std::string receiver;
        std::string device_key;
        unsigned dpi;
    };
    const Mouse mice[] = {{"bolt", "receiver:8c1d4b2a99e04f21:slot:1", 1600},
                          {"unifying", "receiver:1234abcd:slot:1", 3200}};
    auto dpi = [&](const Mouse& m) {
        const auto state = sim_->call("control.state", {{"key", m.receiver}, {"device_index", 1}});
        for (const auto& f : state["device"]["features"])
            if (f.value("id", 0u) == 0x2201) return f.value("dpi", 0u);
        return 0u;
    };
    auto configured = [&] {
        return std::ranges::all_of(mice, [&](const Mouse& m) { return dpi(m) == m.dpi; });
    };

    e2e::TempDir home;
    fs::create_directories(home.path() / "cfg/velmora");
    {
        std::ofstream config(home.path() / "cfg/velmora/config.toml");
        config << "schema_version = 3\n";
        for (const auto& m : mice)
            config << "[devices.\"" << m.device_key << "\"]\ndpi = " << m.dpi << "\n";
    }
    // A receiver probe then takes a few seconds, well inside its budget.
    for (const auto& m : mice)
        sim_->call("control.fault", {{"key", m.receiver}, {"faults", {{"delay_ms", 40}}}});
    auto access = velmora::platform::make_hidapi_access();
    auto announced = access->watch_hotplug();
    e2e::Background agent(
        VELMORA_AGENT_BIN, {},
        e2e::base_environment(
            {{"HOME", home.path().string()},
             {"XDG_CONFIG_HOME", (home.path() / "cfg").string()},
             {"XDG_RUNTIME_DIR", (home.path() / "run").string()},
             {"VELMORA_LOG",
              "velmora_hid::inventory::probe=debug,velmora_agent_core=debug,info"}}));

    ASSERT_TRUE(eventually(configured)) << agent_story(agent.err());
    // A device seen for the first time is pushed twice: four DPI writes in all, done or not.
    ASSERT_TRUE(eventually([&] {
        const auto err = agent.err();
        return occurrences(err, "DPI written to device") + occurrences(err, "DPI write failed") +
                   occurrences(err, "DPI write timed out") >=
               4;
    })) << agent_story(agent.err());
    const auto before = settled_threads(agent.pid());
    for (const auto& m : mice)
        sim_->call("control.set", {{"key", m.receiver},
                                   {"device_index", 1},
                                   {"feature", "0x2201"},
                                   {"values", {{"dpi", 800}}}});
    const auto passes = occurrences(agent.err(), "receiver reports pairing count");
    while (announced.try_receive()) {
    }
    // Mid-probe: the next pass has read a pairing count and is collecting arrivals.
    ASSERT_TRUE(eventually([&] {
        return occurrences(agent.err(), "receiver reports pairing count") > passes;
    })) << agent_story(agent.err());
    const std::vector<std::string> keys = {"bolt", "bolt-mouse-if", "unifying"};
    for (const auto& k : keys) sim_->call("control.unplug", {{"key", k}});
    std::this_thread::sleep_for(1500ms);
    for (const auto& k : keys) sim_->call("control.plug", {{"key", k}});
    wait_for_desk();

    EXPECT_TRUE(eventually(configured)) << "dpi " << dpi(mice[0]) << " and " << dpi(mice[1]) << "\n"
                                        << agent_story(agent.err());
    std::multiset<std::string> after;
    EXPECT_TRUE(eventually([&] {
        after = agent_threads(agent.pid());
        return after.size() <= before.size();
    })) << "before:"
        << thread_names(before) << "\nafter: " << thread_names(after);
    std::printf("vm-figure: drivers=%s agent threads before the unplug %zu, after the replug %zu\n",
                drivers().c_str(), before.size(), after.size());
    for (const auto& m : mice)
        sim_->call("control.fault", {{"key", m.receiver}, {"faults", nlohmann::json::object()}});

    std::set<std::uint64_t> connected, phantoms;
    while (auto e = announced.try_receive()) {
        if (const auto* c = std::get_if<velmora::platform::HotplugEvent::Connected>(&e->change)) {
            connected.insert(c->info.id);
            std::printf("vm-figure: drivers=%s connected %llx %04x %04x:%04x\n", drivers().c_str(),
                        static_cast<unsigned long long>(c->info.id), c->info.product_id,
                        c->info.usage_page, c->info.usage);
        } else {
            const auto id = std::get<velmora::platform::HotplugEvent::Disconnected>(e->change).id;
            if (connected.contains(id)) phantoms.insert(id);
            std::printf("vm-figure: drivers=%s disconnected %llx\n", drivers().c_str(),
                        static_cast<unsigned long long>(id));
        }
    }
    // A collection of a receiver that is going away is never announced as a new one.
    EXPECT_TRUE(phantoms.empty()) << phantoms.size() << " interfaces announced and gone again";
}
// The agent pushes a configured mouse behind a Unifying receiver while the kernel's drivers
// talk to the same mouse: they use software id 1 and answer every arrival trigger with a
// dozen requests of their own, so their replies are in flight beside ours. Every DPI write
// of the agent lands at AdjustableDpi's own index, and the mouse keeps what was written.
TEST_F(KernelDesk, AgentWritesLandAtTheirFeatureBesideTheKernelDrivers) {
    if (recording()) GTEST_SKIP() << "needs the kernel's hidraw nodes";
    // The desk's Unifying mouse (AdjustableDpi at index 6, 1600 dpi), answering 30 ms late.
    const std::string key = "unifying";
    constexpr int kDpiIndex = 6;
    sim_->call("control.fault",
               {{"key", key}, {"device_index", 1}, {"faults", {{"delay_ms", 30}}}});
    const auto interface_id = sim_->id_of(key);

    e2e::TempDir home;
    fs::create_directories(home.path() / "cfg/velmora");
    std::ofstream(home.path() / "cfg/velmora/config.toml")
        << "schema_version = 3\n[devices.\"receiver:1234abcd:slot:1\"]\ndpi = 800\n";
    e2e::Background agent(
        VELMORA_AGENT_BIN, {},
        e2e::base_environment({{"HOME", home.path().string()},
                               {"XDG_CONFIG_HOME", (home.path() / "cfg").string()},
                               {"XDG_RUNTIME_DIR", (home.path() / "run").string()},
                               {"VELMORA_LOG", "velmora_agent_core=debug,info"}}));

    // Arrival triggers as another inventory asks for them, so that the kernel's drivers keep
    // talking to the mouse while the agent writes.
    std::string node;
    for (const auto& n : hidraw_nodes())
        if (n.phys == "velmora-sim/" + key) node = n.path;
    std::atomic<bool> stop{false};
    std::thread triggers([&] {
        const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return;
        const std::uint8_t trigger[] = {0x10, 0xFF, 0x80, 0x02, 0x02, 0x00, 0x00};
        while (!stop) {
            (void)!::write(fd, trigger, sizeof trigger);
            std::this_thread::sleep_for(300ms);
        }
        ::close(fd);
    });
    // The first push, and the one a device seen for the first time gets at the next scan;
    // the line about the DPI write ends each, written or failed.
    const std::string pushed = "velmora_agent_core::hardware: DPI";
    const bool first = agent.wait_for(pushed).has_value();
    const bool second = first && agent.wait_for(pushed, 1).has_value();
    stop = true;
    triggers.join();
    agent.kill();
    agent.wait();
    EXPECT_TRUE(first && second) << agent.err();
    EXPECT_EQ(agent.err().find("DPI write failed"), std::string::npos) << agent.err();

    // AdjustableDpi function 3: sensor 0, 800 dpi.
    int dpi_writes = 0;
    for (const auto& [iface, hex] : sim_->trace()) {
        if (iface != interface_id || hex.size() < 14 || !hex.starts_with("1")) continue;
        auto byte = [&](std::size_t i) { return std::stoi(hex.substr(2 * i, 2), nullptr, 16); };
        if (byte(1) != 1 || byte(2) >= 0x80 || (byte(3) >> 4) != 3) continue;
        if (hex.substr(8, 6) != "000320") continue;
        ++dpi_writes;
        EXPECT_EQ(byte(2), kDpiIndex) << "a DPI write at another feature's index: " << hex;
    }
    EXPECT_GE(dpi_writes, 2);
    const auto state = sim_->call("control.state", {{"key", key}, {"device_index", 1}});
    for (const auto& f : state["device"]["features"]) {
        if (f["id"] == 0x2201) {
            EXPECT_EQ(f["dpi"], 800) << f.dump();
        }
    }

    // The desk as it was.
    sim_->call("control.fault",
               {{"key", key}, {"device_index", 1}, {"faults", nlohmann::json::object()}});
    sim_->call(
        "control.set",
        {{"key", key}, {"device_index", 1}, {"feature", "0x2201"}, {"values", {{"dpi", 1600}}}});
}
#endif

}  // namespace
