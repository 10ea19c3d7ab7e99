#pragma once
// The form's fonts (inside the window libraries, which own the toolkit). The atlas starts with the
// letters most folder names hold, so that the window opens as fast as it always did; any other
// character is added the first time the form draws it or the user types it: from the main font
// (DejaVu Sans) when it has the character, else from an installed font that fontconfig names.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct ImFont;
struct stbtt_fontinfo;

namespace vandrel::ui::gui {

// One face of a font file (a collection file holds several, by index).
struct FontFace {
    std::string file;
    int index = 0;
    bool operator==(const FontFace&) const = default;
};

// Names a font that has the character, or nullopt when none has it.
using FontFinder = std::function<std::optional<FontFace>(char32_t)>;

// The installed outline font that fontconfig prefers for a character, among those that have it.
// The finder loads fontconfig's configuration on its first question and releases it with its last
// copy.
FontFinder installed_fonts();

class FormFonts {
public:
    using Finder = FontFinder;

    // Adds the body and the heading font to the current toolkit context's atlas, at their sizes in
    // pixels; the atlas is built by whoever draws it. `finder` names a font for a character the
    // main font lacks.
    FormFonts(float body_pixels, float heading_pixels, Finder finder = installed_fonts());
    ~FormFonts();
    FormFonts(const FormFonts&) = delete;
    FormFonts& operator=(const FormFonts&) = delete;

    ImFont* body() const { return body_; }
    ImFont* heading() const { return heading_; }

    // A text drawn in the body font (UTF-8), or one character typed: whatever the atlas lacks is
    // looked for at the next refresh. A character looked for once is never looked for again, so a
    // character that no font has is drawn as the toolkit's fallback without further cost.
    void note(std::string_view text);
    void note(char32_t character);
    bool pending() const { return !pending_.empty(); }

    // Between frames (the atlas cannot change during one): adds the noted characters that some
    // font has and rebuilds the atlas. True when it was rebuilt: the drawer must upload its texture
    // again.
    bool refresh();

    // How often the atlas has been rebuilt since the start.
    int rebuilds() const { return rebuilds_; }

private:
    // Memory of the toolkit's allocator, which the atlas frees once it has taken it over.
    struct ToolkitFree {
        void operator()(void* data) const;
    };

    // One font file merged into the body font for the characters the main font lacks.
    struct Extra {
        FontFace face;
        std::unique_ptr<void, ToolkitFree> data;  // the file, until the atlas takes it over
        int size = 0;
        int config = -1;  // its entry among the atlas's font configurations once taken over
        std::set<char32_t> characters;
        std::vector<unsigned short> ranges;
    };

    // The font of `face` among the extras, read and added when it is new; null when its file
    // cannot be read as a font that has the character.
    Extra* extra_for(const FontFace& face, char32_t character);

    bool main_font_has(char32_t character);
    void rebuild();

    Finder finder_;
    float body_pixels_;
    ImFont* body_ = nullptr;
    ImFont* heading_ = nullptr;
    std::set<char32_t> main_characters_;  // added to the main font beyond its first ranges
    std::vector<unsigned short> main_ranges_;
    std::vector<Extra> extras_;
    std::vector<FontFace> unusable_;
    std::set<char32_t> pending_;
    std::set<char32_t> looked_for_;
    // stb_truetype's view of the main font's data, which the atlas keeps; null when it cannot
    // read it.
    std::unique_ptr<stbtt_fontinfo> main_info_;
    int rebuilds_ = 0;
};

}  // namespace vandrel::ui::gui
