#pragma once
// The per-frame drawing of the installer form (inside the window library, which owns the toolkit).
#include <memory>

#include "ui/gui/app.hpp"
#include "ui/gui/fonts.hpp"

namespace vandrel::ui::gui {

// What the form is drawn with: its fonts, and how many pixels one point takes (the zoom times the
// screen's scale).
struct FormLook {
    std::shared_ptr<FormFonts> fonts;
    float point = 1.0f;
};

// Sets up the toolkit's current context for the form at `pixels_per_point`: nothing stored between
// runs, the light style scaled once, and the fonts added at their drawn size so that text is
// sharp. The font atlas is built by whoever draws it.
FormLook prepare_toolkit(float pixels_per_point, FormFonts::Finder finder = installed_fonts());

// Before a frame: adds to the atlas the characters typed since the last frame and those the last
// frame drew without having them. True when the atlas was rebuilt, so that the drawer uploads its
// texture again before it draws.
bool refresh_fonts(const FormLook& look);

// Whether the last frame drew characters the atlas lacks: a frame more draws them.
bool fonts_pending(const FormLook& look);

// Draws the form from the App's fields and applies the input of this frame to them; collects a
// folder picker's answer first and hands a finished installation to its monitor last.
void update(App& app, const WindowFrame& frame, const FormLook& look);

}  // namespace vandrel::ui::gui
