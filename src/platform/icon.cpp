/*
 * Assembles the file at VANDREL_ICON_PATH into read-only data and exposes the bytes between its
 * two labels as one span.
 */
#include "platform/icon.hpp"

__asm__(".section .rodata\n"
        ".balign 16\n"
        "vandrel_icon_start:\n"
        ".incbin \"" VANDREL_ICON_PATH "\"\n"
        "vandrel_icon_end:\n"
        ".previous\n");

extern "C" const unsigned char vandrel_icon_start[];
extern "C" const unsigned char vandrel_icon_end[];

namespace vandrel {
const std::span<const unsigned char> ICON{vandrel_icon_start, vandrel_icon_end};
}  // namespace vandrel
