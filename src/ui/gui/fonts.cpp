#include "ui/gui/fonts.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <type_traits>
#include <utility>

#include <fontconfig/fontconfig.h>
#include <imgui.h>
#include <stb/stb_truetype.h>

#include "platform/text.hpp"

namespace vandrel::ui::gui {

static_assert(std::is_same_v<ImWchar, unsigned short>, "the header keeps glyph ranges as 16-bit characters");

namespace {

// The letters a folder name is likely to hold besides ASCII, built in from the start: Latin, Greek
// and Cyrillic, the common punctuation, and U+FFFD, which the toolkit then draws for a character
// that no font has (rather than a "?" that looks like part of the name).
const ImWchar FIRST_RANGES[] = {0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x052F, 0x2000,
                                0x206F, 0x20AC, 0x20AC, 0xFFFD, 0xFFFD, 0};

// A fontconfig configuration of our own, so that everything it loads is released with it.
class Fontconfig {
public:
    Fontconfig() : config_(FcInitLoadConfigAndFonts()) {}
    ~Fontconfig() {
        if (config_ != nullptr) FcConfigDestroy(config_);
    }
    Fontconfig(const Fontconfig&) = delete;
    Fontconfig& operator=(const Fontconfig&) = delete;

    // The face fontconfig matches for the pattern (which it completes), if `wanted` accepts it.
    template <class Accept>
    std::optional<FontFace> match(FcPattern* pattern, const Accept& wanted) {
        if (config_ == nullptr) return std::nullopt;
        FcConfigSubstitute(config_, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result = FcResultNoMatch;
        FcPattern* match = FcFontMatch(config_, pattern, &result);
        if (match == nullptr) return std::nullopt;
        std::optional<FontFace> found;
        FcChar8* file = nullptr;
        int index = 0;
        if (wanted(match) && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
            FcPatternGetInteger(match, FC_INDEX, 0, &index);
            // The upper bits name an instance of a variable font; the face is the lower ones.
            found = FontFace{reinterpret_cast<const char*>(file), index & 0xFFFF};
        }
        FcPatternDestroy(match);
        return found;
    }

private:
    FcConfig* config_;
};

// DejaVu Sans where Debian puts it, else wherever fontconfig knows it. The usual place is tried
// first: it costs no fontconfig start-up.
std::optional<FontFace> main_font() {
    const std::filesystem::path usual = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    std::error_code ignored;
    if (std::filesystem::is_regular_file(usual, ignored)) return FontFace{usual, 0};
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("DejaVu Sans:style=Book"));
    if (pattern == nullptr) return std::nullopt;
    // fontconfig always answers with some font: only DejaVu Sans itself will do.
    const auto found = Fontconfig().match(pattern, [](FcPattern* match) {
        FcChar8* family = nullptr;
        return FcPatternGetString(match, FC_FAMILY, 0, &family) == FcResultMatch &&
               std::string_view(reinterpret_cast<const char*>(family)) == "DejaVu Sans";
    });
    FcPatternDestroy(pattern);
    return found;
}

// The file read whole into memory of the toolkit's allocator (which the atlas takes over), or
// null; with its size.
std::pair<void*, int> read_font(const std::string& file) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream(std::fopen(file.c_str(), "rb"), std::fclose);
    if (!stream || std::fseek(stream.get(), 0, SEEK_END) != 0) return {};
    const long size = std::ftell(stream.get());
    if (size <= 0 || size > (1L << 30) || std::fseek(stream.get(), 0, SEEK_SET) != 0) return {};
    void* data = ImGui::MemAlloc(static_cast<std::size_t>(size));
    if (std::fread(data, 1, static_cast<std::size_t>(size), stream.get()) != static_cast<std::size_t>(size)) {
        ImGui::MemFree(data);
        return {};
    }
    return {data, static_cast<int>(size)};
}

// Whether stb_truetype, which builds the atlas, reads the face and finds the character in it.
bool face_has(const void* data, int index, char32_t character) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    const int offset = stbtt_GetFontOffsetForIndex(bytes, index);
    stbtt_fontinfo info;
    return offset >= 0 && stbtt_InitFont(&info, bytes, offset) != 0 &&
           stbtt_FindGlyphIndex(&info, static_cast<int>(character)) != 0;
}

// The ranges of the toolkit's glyph range lists (pairs of first and last, ending with 0): `first`
// followed by the characters, consecutive ones in one pair.
std::vector<ImWchar> glyph_ranges(const ImWchar* first, const std::set<char32_t>& characters) {
    std::vector<ImWchar> ranges;
    for (const ImWchar* at = first; at != nullptr && *at != 0; ++at) ranges.push_back(*at);
    for (auto it = characters.begin(); it != characters.end();) {
        const char32_t start = *it;
        char32_t end = start;
        while (++it != characters.end() && *it == end + 1) ++end;
        ranges.push_back(static_cast<ImWchar>(start));
        ranges.push_back(static_cast<ImWchar>(end));
    }
    ranges.push_back(0);
    return ranges;
}

ImFontConfig sharp_config() {
    ImFontConfig config;
    config.OversampleH = 2;
    return config;
}

}  // namespace

FontFinder installed_fonts() {
    // Loaded on the first character that needs it: most windows never do.
    auto fontconfig = std::make_shared<std::optional<Fontconfig>>();
    return [fontconfig](char32_t character) -> std::optional<FontFace> {
        if (!*fontconfig) fontconfig->emplace();
        FcPattern* pattern = FcPatternCreate();
        FcCharSet* wanted = FcCharSetCreate();
        std::optional<FontFace> found;
        if (pattern != nullptr && wanted != nullptr && FcCharSetAddChar(wanted, character) &&
            FcPatternAddCharSet(pattern, FC_CHARSET, wanted)) {
            FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
            FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
            FcPatternAddBool(pattern, FC_OUTLINE, FcTrue);
            // fontconfig answers with its closest font even when none has the character.
            found = (*fontconfig)->match(pattern, [character](FcPattern* match) {
                FcCharSet* has = nullptr;
                FcBool outline = FcFalse;
                return FcPatternGetCharSet(match, FC_CHARSET, 0, &has) == FcResultMatch &&
                       FcCharSetHasChar(has, character) &&
                       FcPatternGetBool(match, FC_OUTLINE, 0, &outline) == FcResultMatch && outline;
            });
        }
        if (pattern != nullptr) FcPatternDestroy(pattern);
        if (wanted != nullptr) FcCharSetDestroy(wanted);
        return found;
    };
}

FormFonts::FormFonts(float body_pixels, float heading_pixels, Finder finder)
    : finder_(std::move(finder)), body_pixels_(body_pixels) {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    ImFontConfig config = sharp_config();
    main_ranges_ = glyph_ranges(FIRST_RANGES, {});
    const auto face = main_font();
    if (face) {
        config.FontNo = face->index;
        body_ = atlas->AddFontFromFileTTF(face->file.c_str(), body_pixels, &config, main_ranges_.data());
        heading_ = body_ ? atlas->AddFontFromFileTTF(face->file.c_str(), heading_pixels, &config, FIRST_RANGES)
                         : nullptr;
    }
    if (heading_ == nullptr) {
        // The toolkit's own bitmap font, should DejaVu Sans be missing: blurred, but readable.
        config.SizePixels = body_pixels;
        body_ = atlas->AddFontDefault(&config);
        config.SizePixels = heading_pixels;
        heading_ = atlas->AddFontDefault(&config);
    }
    // The atlas keeps each font's data for as long as it lives; the main font's tells which
    // characters it has.
    const ImFontConfig& main = atlas->ConfigData[0];
    const int offset = stbtt_GetFontOffsetForIndex(static_cast<const unsigned char*>(main.FontData), main.FontNo);
    auto info = std::make_unique<stbtt_fontinfo>();
    if (offset >= 0 && stbtt_InitFont(info.get(), static_cast<const unsigned char*>(main.FontData), offset) != 0)
        main_info_ = std::move(info);
}

FormFonts::~FormFonts() = default;

void FormFonts::ToolkitFree::operator()(void* data) const { ImGui::MemFree(data); }

FormFonts::Extra* FormFonts::extra_for(const FontFace& face, char32_t character) {
    const auto known = std::find_if(extras_.begin(), extras_.end(), [&](const Extra& e) { return e.face == face; });
    if (known != extras_.end()) return &*known;
    if (std::find(unusable_.begin(), unusable_.end(), face) != unusable_.end()) return nullptr;
    // A file that stb_truetype, which builds the atlas, cannot read as a font with the character
    // (whatever fontconfig said) is left out: it would break the whole atlas.
    auto [data, size] = read_font(face.file);
    std::unique_ptr<void, ToolkitFree> owned(data);
    if (!owned || !face_has(owned.get(), face.index, character)) {
        unusable_.push_back(face);
        return nullptr;
    }
    extras_.push_back(Extra{face, std::move(owned), size, -1, {}, {}});
    return &extras_.back();
}

void FormFonts::note(char32_t character) {
    // The toolkit reads characters beyond 16 bits as U+FFFD, and ASCII is always there.
    if (character < 0x80 || character > IM_UNICODE_CODEPOINT_MAX) return;
    if (body_->FindGlyphNoFallback(static_cast<ImWchar>(character)) != nullptr) return;
    if (looked_for_.contains(character)) return;
    pending_.insert(character);
}

void FormFonts::note(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++at;
            continue;
        }
        const text::Utf8Step step = text::decode_utf8(text, at);
        // A malformed sequence is drawn as U+FFFD, which is always there.
        if (step.valid) note(step.code_point);
        at += step.length > 0 ? step.length : 1;
    }
}

bool FormFonts::main_font_has(char32_t character) {
    return main_info_ && stbtt_FindGlyphIndex(main_info_.get(), static_cast<int>(character)) != 0;
}

bool FormFonts::refresh() {
    if (pending_.empty()) return false;
    bool added = false;
    for (const char32_t character : pending_) {
        looked_for_.insert(character);
        if (main_font_has(character)) {
            added |= main_characters_.insert(character).second;
            continue;
        }
        const auto face = finder_ ? finder_(character) : std::nullopt;
        Extra* extra = face ? extra_for(*face, character) : nullptr;
        if (extra != nullptr) added |= extra->characters.insert(character).second;
    }
    pending_.clear();
    if (!added) return false;
    rebuild();
    return true;
}

void FormFonts::rebuild() {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    main_ranges_ = glyph_ranges(FIRST_RANGES, main_characters_);
    atlas->ConfigData[0].GlyphRanges = main_ranges_.data();
    for (Extra& extra : extras_) {
        extra.ranges = glyph_ranges(nullptr, extra.characters);
        if (extra.config < 0) {
            ImFontConfig config = sharp_config();
            config.MergeMode = true;
            config.DstFont = body_;
            config.FontNo = extra.face.index;
            atlas->AddFontFromMemoryTTF(extra.data.release(), extra.size, body_pixels_, &config, extra.ranges.data());
            extra.config = atlas->ConfigData.Size - 1;
        }
        // The list may have moved since the last build.
        atlas->ConfigData[extra.config].GlyphRanges = extra.ranges.data();
    }
    atlas->ClearTexData();
    atlas->Build();
    ++rebuilds_;
}

}  // namespace vandrel::ui::gui
