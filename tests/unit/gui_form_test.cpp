// The form driven as a person drives it, through the toolkit's own input (keys, characters, the
// pointer), with no window and no display: each frame is laid out and drawn into the toolkit's draw
// lists, and the tests read back what was drawn there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <future>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "gui_fake_desktop.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "ui/gui/form.hpp"

using namespace vandrel;
using namespace vandrel::ui::gui;
using vandrel::net::manifest::MinecraftVersion;
using vandrel::testing::FakeDesktop;

namespace {

constexpr float ZOOM = 1.5f;
constexpr float FRAME_SECONDS = 1.0f / 60.0f;
constexpr const char* FORM_WINDOW = "Vandrel Installer";
constexpr const char* VERSION_POPUP = "minecraft_version";

// A line of text as it was drawn: its glyphs without the spaces between them, and where it lies.
struct DrawnText {
    std::string text;
    ImRect rect;
    std::string window;
};

// One toolkit context with the form in it, at the window's initial size.
class FormDriver {
public:
    App app;

    explicit FormDriver(FormFonts::Finder finder = installed_fonts()) : context_(ImGui::CreateContext()) {
        look_ = prepare_toolkit(ZOOM, std::move(finder));
        ImGuiIO& io = ImGui::GetIO();
        // The window's initial size on a screen of scale 1, where the zoom alone makes a point 1.5
        // pixels.
        io.DisplaySize = ImVec2(630.0f, 490.0f);
        io.DeltaTime = FRAME_SECONDS;
        read_atlas();
        // The toolkit's keys are their own indices here.
        for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = key;
        io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
        frame();
    }
    ~FormDriver() { ImGui::DestroyContext(context_); }
    FormDriver(const FormDriver&) = delete;
    FormDriver& operator=(const FormDriver&) = delete;

    // Like the window, the atlas takes in new characters before a frame.
    void frame(float seconds = FRAME_SECONDS) {
        if (refresh_fonts(look_)) read_atlas();
        ImGui::GetIO().DeltaTime = seconds;
        ImGui::NewFrame();
        update(app, window_frame_, look_);
        ImGui::Render();
    }

    // Like the window, a frame after each change of the input and one more to settle (what a frame
    // decides late, such as closing a pop-up, shows in the next one).
    void press(ImGuiKey key) {
        ImGuiIO& io = ImGui::GetIO();
        io.KeysDown[io.KeyMap[key]] = true;
        frame();
        io.KeysDown[io.KeyMap[key]] = false;
        frame();
        frame();
    }

    // One character a frame, as a person types (the text is UTF-8).
    void type(std::string_view text) {
        for (std::size_t at = 0; at < text.size();) {
            const auto step = vandrel::text::decode_utf8(text, at);
            ImGui::GetIO().AddInputCharacter(step.code_point);
            at += step.length;
            frame();
        }
    }

    // Until the atlas has what the last frame drew, one frame after another.
    void settle() {
        for (int frames = 0; frames < 3 && fonts_pending(look_); ++frames) frame();
    }

    const FormLook& look() const { return look_; }

    void click(ImVec2 at) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = at;
        frame();
        io.MouseDown[ImGuiMouseButton_Left] = true;
        frame();
        io.MouseDown[ImGuiMouseButton_Left] = false;
        frame();
        frame();
    }

    void click(std::string_view label, const char* window = FORM_WINDOW) { click(find(label, window).GetCenter()); }

    // Every line of text the last frame drew, read back from the glyphs in its draw lists.
    std::vector<DrawnText> drawn() const {
        std::vector<DrawnText> lines;
        const ImDrawData* data = ImGui::GetDrawData();
        for (int l = 0; data != nullptr && l < data->CmdListsCount; ++l) {
            const ImDrawList* list = data->CmdLists[l];
            const ImDrawVert* v = list->VtxBuffer.Data;
            int previous = -8;
            for (int i = 0; i + 3 < list->VtxBuffer.Size; ++i) {
                // A glyph is a quad whose corners carry the glyph's corners in the font atlas.
                const auto found = glyphs_.find({v[i].uv.x, v[i].uv.y, v[i + 2].uv.x, v[i + 2].uv.y});
                if (found == glyphs_.end() || v[i + 1].uv.x != v[i + 2].uv.x || v[i + 3].uv.y != v[i + 2].uv.y) continue;
                const ImRect rect(v[i].pos, v[i + 2].pos);
                // The next glyph of the same text follows at most a space further on (two texts drawn
                // one after the other lie further apart).
                const bool same_line = previous == i - 4 && !lines.empty() && rect.Min.x >= lines.back().rect.Max.x - 1.0f &&
                                       rect.Min.x < lines.back().rect.Max.x + ImGui::GetFontSize() &&
                                       rect.Min.y < lines.back().rect.Max.y && rect.Max.y > lines.back().rect.Min.y;
                if (!same_line) lines.push_back({{}, rect, list->_OwnerName ? list->_OwnerName : ""});
                vandrel::text::append_utf8(lines.back().text, found->second);
                lines.back().rect.Add(rect);
                previous = i;
                i += 3;
            }
        }
        return lines;
    }

    // Where the one line reading `label` (spaces aside) was drawn in the window.
    ImRect find(std::string_view label, const char* window = FORM_WINDOW) const {
        std::string wanted;
        for (const char c : label) {
            if (c != ' ') wanted += c;
        }
        std::vector<ImRect> found;
        for (const auto& line : drawn()) {
            if (line.window == window && line.text == wanted) found.push_back(line.rect);
        }
        EXPECT_EQ(found.size(), 1u) << "lines reading \"" << label << "\" in " << window;
        return found.empty() ? ImRect() : found.front();
    }

    // The lines drawn in a window, top to bottom.
    std::vector<std::string> lines_of(const char* window) const {
        std::vector<std::string> texts;
        for (const auto& line : drawn()) {
            if (line.window == window) texts.push_back(line.text);
        }
        return texts;
    }

    bool window_shown(const char* name) const {
        const ImGuiWindow* window = ImGui::FindWindowByName(name);
        return window != nullptr && window->Active;
    }

    // Whether a text field has the keyboard.
    bool editing() const { return ImGui::GetActiveID() != 0 && ImGui::GetInputTextState(ImGui::GetActiveID()) != nullptr; }

private:
    // Builds the atlas if it is not, and notes where each glyph lies in it.
    void read_atlas() {
        unsigned char* pixels = nullptr;
        int width = 0, height = 0;
        ImFontAtlas* atlas = ImGui::GetIO().Fonts;
        atlas->GetTexDataAsRGBA32(&pixels, &width, &height);
        glyphs_.clear();
        for (const ImFont* font : atlas->Fonts) {
            for (const ImFontGlyph& glyph : font->Glyphs) {
                if (glyph.Visible) glyphs_[{glyph.U0, glyph.V0, glyph.U1, glyph.V1}] = glyph.Codepoint;
            }
        }
    }

    ImGuiContext* context_;
    FormLook look_;
    WindowFrame window_frame_{std::make_shared<Repainter>([] {}), std::nullopt};
    std::map<std::tuple<float, float, float, float>, char32_t> glyphs_;
};

// A point inside a text field just after the text it shows, where a click puts the cursor at its end.
ImVec2 after(const ImRect& text) { return ImVec2(text.Max.x + 4.0f, text.GetCenter().y); }

MinecraftVersion version(std::string id, std::string type = "release") {
    MinecraftVersion v;
    v.id = std::move(id);
    v.type = std::move(type);
    return v;
}

net::meta::LoaderVersion release(std::string text) {
    net::meta::LoaderVersion v;
    v.version = std::move(text);
    return v;
}

class Form : public ::testing::Test {
protected:
    void SetUp() override { log::init_with("vandrel_installer_rs=info", false); }
};

TEST_F(Form, EscapeEndsTheEditAndKeepsTheTypedText) {
    struct Case {
        const char* field;
        std::string App::*text;
        const char* shown;
    };
    const Case cases[] = {
        {"version", &App::version_input, "1.2"},
        {"location", &App::client_dir, "/srv/mc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        FormDriver form;
        form.app.*c.text = c.shown;
        form.frame();
        form.click(after(form.find(c.shown)));
        ASSERT_TRUE(form.editing());
        form.type(".5/");
        form.press(ImGuiKey_Escape);
        EXPECT_FALSE(form.editing());
        form.frame();
        EXPECT_EQ(form.app.*c.text, std::string(c.shown) + ".5/");
    }
}

TEST_F(Form, TabFocusLeavesTheVersionTextUnselected) {
    FormDriver form;
    form.app.version_input = "1.20";
    form.frame();
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[io.KeyMap[ImGuiKey_Tab]] = true;
    form.frame();
    io.KeysDown[io.KeyMap[ImGuiKey_Tab]] = false;
    for (int frames = 0; frames < 3 && !form.editing(); ++frames) form.frame();
    ASSERT_TRUE(form.editing());
    // A character in the very next frame goes in at the cursor; it replaces nothing.
    form.type("x");
    EXPECT_EQ(form.app.version_input, "1.20x");
}

TEST_F(Form, VersionPopupOpensOnFocusListsMatchesAndClosesOnAClickOutside) {
    FormDriver form;
    form.app.shown_versions = {"1.20.1", "1.2.5", "1.12.2", "1.21-pre1"};
    form.frame();
    EXPECT_FALSE(form.window_shown(VERSION_POPUP));
    form.click("Search available versions...");
    EXPECT_TRUE(form.window_shown(VERSION_POPUP));
    EXPECT_EQ(form.lines_of(VERSION_POPUP), (std::vector<std::string>{"1.20.1", "1.2.5", "1.12.2", "1.21-pre1"}));
    form.type("1.2");
    EXPECT_EQ(form.lines_of(VERSION_POPUP), (std::vector<std::string>{"1.20.1", "1.2.5", "1.21-pre1"}));

    form.click("Environment");
    EXPECT_FALSE(form.window_shown(VERSION_POPUP));
    EXPECT_EQ(form.app.version_input, "1.2");

    // Focus again: open again, and a pick closes it with the whole id in the field.
    form.click(after(form.find("1.2")));
    ASSERT_TRUE(form.window_shown(VERSION_POPUP));
    form.click("1.2.5", VERSION_POPUP);
    EXPECT_FALSE(form.window_shown(VERSION_POPUP));
    EXPECT_EQ(form.app.version_input, "1.2.5");
}

TEST_F(Form, TargetClicksRunTheFilterAfterTheRowEvenForTheSelectedOne) {
    FormDriver form;
    form.app.minecraft_versions = {version("1.20.1"), version("1.13.2")};
    form.app.intermediary_versions = {"1.20.1", "1.13.2-server"};
    form.app.filter_minecraft_versions();
    form.frame();
    ::testing::internal::CaptureStderr();
    form.click("Client (Official Launcher)");
    EXPECT_EQ(form.app.target, InstallTarget::Client);
    EXPECT_EQ(form.app.shown_versions, std::vector<std::string>{"1.20.1"});
    form.click("Server");
    EXPECT_EQ(form.app.target, InstallTarget::Server);
    EXPECT_EQ(form.app.shown_versions, (std::vector<std::string>{"1.20.1", "1.13.2"}));
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 2) << logged;
    EXPECT_NE(logged.find("Filtered 1 valid minecraft versions to display out of 2 total\n"), std::string::npos);
    EXPECT_NE(logged.find("Filtered 2 valid minecraft versions to display out of 2 total\n"), std::string::npos);
}

TEST_F(Form, LoaderComboBoxesGoByTheirNamesAndReselect) {
    FormDriver form;
    form.app.loader_versions = {{net::meta::LoaderType::Fabric, {release("0.16.14")}},
                                {net::meta::LoaderType::Quilt, {release("0.29.0-beta.1"), release("0.28.0")}}};
    form.app.loader_version = "0.16.14";
    form.frame();
    // The toolkit keeps a combo box's memory under the name the box was opened in.
    const auto opened_under = [&] {
        const ImGuiContext& g = *ImGui::GetCurrentContext();
        return g.OpenPopupStack.empty() ? ImGuiID(0) : g.OpenPopupStack.back().OpenParentId;
    };
    ImGuiWindow* panel = ImGui::FindWindowByName(FORM_WINDOW);

    form.click("Fabric");
    EXPECT_EQ(opened_under(), panel->GetIDNoKeepAlive("loader_type"));
    EXPECT_EQ(form.lines_of("##Combo_00"), (std::vector<std::string>{"FabricLoader", "QuiltLoader"}));
    form.click("Quilt Loader", "##Combo_00");
    EXPECT_EQ(form.app.loader_type, net::meta::LoaderType::Quilt);
    EXPECT_EQ(form.app.loader_version, "0.28.0") << "the first stable Quilt release";

    form.click("0.28.0");
    EXPECT_EQ(opened_under(), panel->GetIDNoKeepAlive("loader_version"));
    EXPECT_EQ(form.lines_of("##Combo_00"), std::vector<std::string>{"0.28.0"});
}

// Every click on "Show Betas" chooses the loader version again: switched on, the list's first
// release, beta or not; switched off, its first stable one. A choice made in between stays until
// the next click.
TEST_F(Form, ShowBetasChoosesTheLoaderVersionAgain) {
    FormDriver form;
    form.app.loader_versions = {
        {net::meta::LoaderType::Fabric, {release("0.17.0-beta.1"), release("0.16.14"), release("0.16.13")}}};
    form.app.loader_version = "0.16.13";
    form.frame();
    form.click("Generate Profile");
    EXPECT_EQ(form.app.loader_version, "0.16.13") << "a click elsewhere chose again";
    form.click("Show Betas");
    ASSERT_TRUE(form.app.show_betas);
    EXPECT_EQ(form.app.loader_version, "0.17.0-beta.1");
    form.click("0.17.0-beta.1");
    form.click("0.16.13", "##Combo_00");
    EXPECT_EQ(form.app.loader_version, "0.16.13");
    form.click("Show Betas");
    ASSERT_FALSE(form.app.show_betas);
    EXPECT_EQ(form.app.loader_version, "0.16.14");
}

TEST_F(Form, InstallIgnoresClicksWhileAnInstallationIsHeld) {
    FakeDesktop desktop;
    desktop.add("zenity", 1);
    FormDriver form;
    std::promise<void> finish;
    form.app.installation = platform::spawn<std::monostate>([done = finish.get_future().share()] {
        done.wait();
        return std::monostate{};
    });
    form.frame();
    ::testing::internal::CaptureStderr();
    // With nothing typed a click that counted would show the missing-version dialog.
    form.click("Install");
    EXPECT_TRUE(form.app.installation.has_value());
    finish.set_value();
    while (!form.app.installation->is_finished()) std::this_thread::yield();
    form.frame();
    EXPECT_FALSE(form.app.installation.has_value());
    EXPECT_EQ(desktop.next_call().args.at(2), "--title=Installation Successful");
    form.click("Install");
    EXPECT_EQ(desktop.next_call().args.at(2), "--title=Installation Failed");
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(logged.find("Installation Failed"), logged.rfind("Installation Failed")) << logged;
}

TEST_F(Form, PickingDisablesTheWholeFormUntilTheAnswer) {
    FormDriver form;
    form.app.server_dir = "/srv/old";
    form.app.picking = true;
    form.frame();
    form.click("Server");
    form.click("Generate Profile");
    EXPECT_EQ(form.app.target, InstallTarget::Client);
    EXPECT_TRUE(form.app.generate_profile);
    form.app.pick_channel.sender().send(FilePickResult{"/srv/new", InstallTarget::Server});
    form.frame();
    EXPECT_FALSE(form.app.picking);
    EXPECT_EQ(form.app.server_dir, "/srv/new");
    form.click("Server");
    EXPECT_EQ(form.app.target, InstallTarget::Server);
}

TEST_F(Form, FocusedFieldShowsItsCursorWhileIdle) {
    FormDriver form;
    form.click("Search available versions...");
    ASSERT_TRUE(form.editing());
    const auto drawn_now = [&] { return ImGui::FindWindowByName(FORM_WINDOW)->DrawList->VtxBuffer.Size; };
    const int with_cursor = drawn_now();
    // A window that draws no frames while nothing happens may stop at any moment: whenever that
    // is, the cursor must be there.
    std::vector<int> without_cursor;
    for (int tenth = 1; tenth <= 20; ++tenth) {
        form.frame(0.1f);
        if (drawn_now() != with_cursor) without_cursor.push_back(tenth);
    }
    EXPECT_EQ(without_cursor, std::vector<int>{}) << "tenths of a second after the click";
}

// Text beyond the letters the atlas starts with, as a default folder or a picked one brings it: once
// it has been drawn the atlas holds it, taken from the main font or from a font that fontconfig
// names; a character that no font has is drawn as the fallback, U+FFFD, and costs no rebuild.
TEST_F(Form, FolderTextIsDrawnInEveryScriptSomeFontHas) {
    struct Case {
        const char* what;
        std::string folder;
        std::string drawn;
        int rebuilds;
    };
    const Case cases[] = {
        {"Latin, Greek and Cyrillic", "/srv/çaΩж", "/srv/çaΩж", 0},
        {"Hebrew", "/home/שלום", "/home/שלום", 1},
        {"Armenian", "/home/Բարեւ", "/home/Բարեւ", 1},
        {"CJK, which DejaVu Sans lacks", "/home/中文", "/home/中文", 1},
        {"a replaced byte of a name that is not UTF-8", "/home/g\uFFFDmes", "/home/g\uFFFDmes", 0},
        {"unassigned, so in no font", "/home/\u2FE0", "/home/\uFFFD", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FormDriver form;
        form.app.client_dir = c.folder;
        form.frame();
        form.settle();
        form.find(c.drawn);
        EXPECT_EQ(form.look().fonts->rebuilds(), c.rebuilds);
        // Later frames draw the same text without building anything again.
        form.frame();
        form.settle();
        EXPECT_EQ(form.look().fonts->rebuilds(), c.rebuilds);
    }
}

// Typed letters are in the atlas before the frame that takes them draws them, one rebuild for each
// new one; letters typed again cost nothing. Pasted ones are there from the frame after the paste.
TEST_F(Form, TypedAndPastedLettersAreDrawn) {
    FormDriver form;
    form.app.client_dir = "/srv";
    form.frame();
    form.click(after(form.find("/srv")));
    ASSERT_TRUE(form.editing());
    form.type("/שלום");
    form.find("/srv/שלום");
    EXPECT_EQ(form.look().fonts->rebuilds(), 4);
    form.type("/שלום/中");
    form.find("/srv/שלום/שלום/中");
    EXPECT_EQ(form.look().fonts->rebuilds(), 5);
    EXPECT_EQ(form.app.client_dir, "/srv/שלום/שלום/中");

    ImGui::SetClipboardText("/Բարեւ");
    ImGui::GetIO().KeyCtrl = true;
    form.press(ImGuiKey_V);
    ImGui::GetIO().KeyCtrl = false;
    form.settle();
    form.find("/srv/שלום/שלום/中/Բարեւ");
    EXPECT_EQ(form.look().fonts->rebuilds(), 6);
}

// A font file that the finder names but that cannot be read as one is left out: the character is
// drawn as the fallback, and it is not looked for again.
TEST_F(Form, UnreadableFontForACharacterLeavesItAsTheFallback) {
    vandrel::testing::TempDir dir;
    vandrel::testing::put_file(dir.path / "not-a-font.ttf", "plain text");
    int looked_for = 0;
    FormDriver form([&](char32_t) {
        ++looked_for;
        return FontFace{(dir.path / "not-a-font.ttf").string(), 0};
    });
    form.app.client_dir = "/home/中";
    form.frame();
    form.settle();
    form.find("/home/\uFFFD");
    form.app.client_dir = "/home/中中";
    form.frame();
    form.settle();
    form.find("/home/\uFFFD\uFFFD");
    EXPECT_EQ(looked_for, 1);
    EXPECT_EQ(form.look().fonts->rebuilds(), 0);
}

}  // namespace
