// Loading a config.toml of 50 devices, each with identity, SmartShift, lighting and full
// bindings (every button, gestures, legacy tables and per-application tables).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "velmora/core/config.hpp"

namespace {

// Generates a configuration text in memory, writes it to a temporary folder and times loading it
// from that path again and again. fifty_devices() puts the general settings first and appends a
// device_table() for each n from 0 to 49, so the text is the same on every run. The benchmark
// checks the device count after each load and removes the folder at the end.
std::string device_table(int n) {
    // Doubled braces come out as single ones; {0}, {1} and {2} are n, the dpi and n cut to a byte.
    // For n = 26 the key is 2b034-001a, the dpi 800 + 26 * 50 = 2100 and the serial SN00000026.
    std::string out = fmt::format(R"(
[devices."2b034-{0:04x}"]
gesture_owner = "GestureButton"
dpi = {1}
dpi_presets = [400, 800, 1600, 3200]
invert_scroll = true
scroll_resolution = "high"
lighting = {{ enabled = true, color = "#00ff7F", brightness = 80 }}
smartshift = {{ mode = "ratchet", auto_disengage = 20, tunable_torque = 50 }}

[devices."2b034-{0:04x}".identity]
display_name = "MX Master 3S #{0}"
codename = "MX3S"
kind = "mouse"
capabilities = {{ buttons = true, pointer = true, lighting = false, scroll_inversion = true, hires_wheel = true }}
model_info = {{ entity_count = 3, serial_number = "SN{0:08}", unit_id = [1, 2, 3, {2}], transports = {{ usb = false, equad = true, btle = true, bluetooth = false }}, model_ids = [45082, 0, 0], extended_model_id = 2 }}

[devices."2b034-{0:04x}".bindings]
LeftClick = "LeftClick"
RightClick = "RightClick"
MiddleClick = "MiddleClick"
Back = "MouseBack"
Forward = "MouseForward"
DpiToggle = "CycleDpiPresets"
Thumbwheel = {{ CustomShortcut = {{ modifiers = 1, key_code = 8, display = "Copy" }} }}
ThumbwheelScrollUp = "VolumeUp"
ThumbwheelScrollDown = "VolumeDown"
GestureButton = {{ Up = "MissionControl", Down = "AppExpose", Left = "PreviousDesktop", Right = "NextDesktop", Click = {{ SetDpiPreset = 1 }} }}

[devices."2b034-{0:04x}".button_bindings]
Back = "BrowserBack"
Forward = "BrowserForward"

[devices."2b034-{0:04x}".gesture_bindings]
Up = "ShowDesktop"
Click = "PlayPause"
)",
                                  n, 800 + n * 50, n % 256);
    for (const char* app : {"com.apple.Safari", "com.microsoft.VSCode", "com.apple.finder"}) {
        // The application name is quoted in the header because TOML would read its dots as further
        // table levels. The shortcut is an array here and a table above, so the text holds both
        // spellings.
        out += fmt::format(R"(
[devices."2b034-{0:04x}".per_app_bindings."{1}"]
Back = "PrevTab"
Forward = "NextTab"
Thumbwheel = {{ CustomShortcut = [9, 17, "New"] }}
)",
                           n, app);
    }
    return out;
}

std::string fifty_devices() {
    // Top-level keys have to precede the first table header, or TOML would put them in that table.
    // The selected device is the one made for n = 0.
    std::string text = R"(schema_version = 3
selected_device = "2b034-0000"

[app_settings]
launch_at_login = true
show_in_menu_bar = true
asset_source = "automatic"
language = "en"
thumbwheel_sensitivity = 14
appearance = "dark"
ui_radius = 12
)";
    for (int n = 0; n < 50; ++n) text += device_table(n);
    return text;
}

void bench_config_load(benchmark::State& state) {
    const std::string text = fifty_devices();
    char folder[] = "/tmp/velmora-bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::string path = std::string(folder) + "/config.toml";
    // The temporary stream closes at the end of the statement, so the text is flushed to the file
    // before the first load.
    std::ofstream(path, std::ios::binary) << text;

    for (auto _ : state) {
        auto config = velmora::core::load_config_from(path);
        // A load that succeeds but loses devices would look fast, so the count is part of the
        // check.
        if (!config || config->devices.size() != 50) {
            state.SkipWithError("the benchmark document did not load");
            break;
        }
        benchmark::DoNotOptimize(config);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(bench_config_load)->Unit(benchmark::kMillisecond);

}  // namespace
