#pragma once
// The per-frame drawing of the installer form (inside the window library, which owns the toolkit).
#include "ui/gui/app.hpp"

struct ImFont;

namespace vandrel::ui::gui {

// What the form is drawn with: the heading font, and how many pixels one point takes (the zoom
// times the screen's scale).
struct FormLook {
    ImFont* heading = nullptr;
    float point = 1.0f;
};

// Draws the form from the App's fields and applies the input of this frame to them; collects a
// folder picker's answer first and hands a finished installation to its monitor last.
void update(App& app, const WindowFrame& frame, const FormLook& look);

}  // namespace vandrel::ui::gui
