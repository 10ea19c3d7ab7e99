#pragma once
#include <span>

namespace vandrel {
// The program's 512x512 PNG icon: window icon, launcher profile icon and instance icon.
extern const std::span<const unsigned char> ICON;
}  // namespace vandrel
