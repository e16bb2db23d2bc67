#pragma once
#include <cstdint>
#include <span>

namespace velmora::agent {

// The PNG shown as the status item's template image.
std::span<const std::uint8_t> menu_icon_png();

}  // namespace velmora::agent
