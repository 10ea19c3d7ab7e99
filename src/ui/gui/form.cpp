#include "ui/gui/form.hpp"

#include <cfloat>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

namespace vandrel::ui::gui {

namespace {

using net::meta::LoaderType;

constexpr float SPACE = 15.0f;
constexpr float VERSION_FIELD_WIDTH = 170.0f;
constexpr float VERSION_POPUP_HEIGHT = 130.0f;
constexpr float COMBO_WIDTH = 100.0f;
constexpr float INSTALL_MIN_WIDTH = 100.0f;
// The text sizes of the form, in points.
constexpr float BODY_SIZE = 12.5f;
constexpr float HEADING_SIZE = 18.0f;

// Extra room between two rows, on top of the usual spacing between items.
void space(const FormLook& look) {
    ImGui::Dummy(ImVec2(0.0f, SPACE * look.point - ImGui::GetStyle().ItemSpacing.y));
}

// A text drawn in the middle of the row.
void centre_next(float width) {
    const float free = ImGui::GetContentRegionAvail().x - width;
    if (free > 0.0f) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + free / 2.0f);
}

// A single-line text field that Escape leaves with the text as typed. The toolkit's own Escape
// puts back the text the field had when it gained the focus, so the field never sees the key and
// the edit is ended here instead.
void input_text_keeping_escape(const char* label, const char* hint, std::string* text,
                               ImGuiInputTextFlags flags = 0, ImGuiInputTextCallback callback = nullptr,
                               void* user_data = nullptr) {
    ImGuiIO& io = ImGui::GetIO();
    const int escape_key = ImGui::GetKeyIndex(ImGuiKey_Escape);
    const bool escape = ImGui::IsKeyPressed(escape_key, false);
    const ImGuiID id = ImGui::GetID(label);
    io.KeyMap[ImGuiKey_Escape] = -1;
    ImGui::InputTextWithHint(label, hint, text, flags, callback, user_data);
    io.KeyMap[ImGuiKey_Escape] = escape_key;
    if (escape && ImGui::GetActiveID() == id) ImGui::ClearActiveID();
}

// The callback of the version field, which the toolkit calls while the field is being edited: on
// the frame the field gains the focus its text stays unselected (the toolkit selects it all when
// the focus comes with Tab), before a key of the next frame could replace it.
int keep_selection_clear(ImGuiInputTextCallbackData* data) {
    if (*static_cast<const bool*>(data->UserData)) data->SelectionStart = data->SelectionEnd = data->CursorPos;
    return 0;
}

// The version field with its pop-up of matching versions. The pop-up's open state is the
// toolkit's memory under "minecraft_version", like any pop-up's.
void version_dropdown(App& app, const FormLook& look) {
    ImGuiStorage* memory = ImGui::GetStateStorage();
    const ImGuiID popup_id = ImGui::GetID("minecraft_version");
    bool open = memory->GetBool(popup_id, false);

    ImGuiIO& io = ImGui::GetIO();
    const bool escape = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
    bool gaining_focus = ImGui::GetActiveID() != ImGui::GetID("##version_input");
    ImGui::SetNextItemWidth(VERSION_FIELD_WIDTH * look.point);
    input_text_keeping_escape("##version_input", "Search available versions...", &app.version_input,
                              ImGuiInputTextFlags_CallbackAlways, keep_selection_clear, &gaining_focus);
    look.fonts->note(app.version_input);
    if (ImGui::IsItemActivated()) open = true;
    const ImVec2 field_min = ImGui::GetItemRectMin();
    const ImVec2 field_max = ImGui::GetItemRectMax();

    if (open) {
        const ImGuiStyle& style = ImGui::GetStyle();
        ImGui::SetNextWindowPos(ImVec2(field_min.x, field_max.y));
        ImGui::SetNextWindowSizeConstraints(
            ImVec2(field_max.x - field_min.x, 0.0f),
            ImVec2(FLT_MAX, VERSION_POPUP_HEIGHT * look.point + 2.0f * style.WindowPadding.y));
        // Opaque, so that the rows it covers do not show through.
        ImVec4 background = style.Colors[ImGuiCol_PopupBg];
        background.w = 1.0f;
        ImGui::PushStyleColor(ImGuiCol_WindowBg, background);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, style.PopupBorderSize);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, style.PopupRounding);
        // A window of its own above the form, which never takes the focus from the field.
        ImGui::Begin("minecraft_version", nullptr,
                     ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize |
                         ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav);
        ImGui::PopStyleVar(2);
        ImGui::PopStyleColor();
        for (std::size_t i = 0; i < app.shown_versions.size(); ++i) {
            const std::string& entry = app.shown_versions[i];
            if (!popup_lists(entry, app.version_input)) continue;
            look.fonts->note(entry);
            ImGui::PushID(static_cast<int>(i));
            if (ImGui::Selectable(entry.c_str(), false)) {
                app.version_input = entry;
                open = false;
            }
            ImGui::PopID();
        }
        ImGui::End();
    }

    // A click is a press and a release without a drag; one that began outside the field closes
    // the pop-up (dragging the pop-up's scroll bar does not).
    const ImVec2 pressed_at = io.MouseClickedPos[ImGuiMouseButton_Left];
    const bool clicked = ImGui::IsMouseReleased(ImGuiMouseButton_Left) &&
                         !ImGui::IsMouseDragPastThreshold(ImGuiMouseButton_Left);
    const bool in_field = pressed_at.x >= field_min.x && pressed_at.x < field_max.x && pressed_at.y >= field_min.y &&
                          pressed_at.y < field_max.y;
    if (escape || (clicked && !in_field)) open = false;

    memory->SetBool(popup_id, open);
}

void target_row(App& app) {
    struct Option {
        const char* label;
        InstallTarget target;
    };
    static constexpr Option OPTIONS[] = {
        {"Client (Official Launcher)", InstallTarget::Client},
        {"MultiMC/PrismLauncher", InstallTarget::MultiMC},
        {"Server", InstallTarget::Server},
    };
    bool clicked = false;
    for (const auto& option : OPTIONS) {
        if (&option != OPTIONS) ImGui::SameLine();
        if (ImGui::RadioButton(option.label, app.target == option.target)) {
            app.target = option.target;
            clicked = true;
        }
    }
    if (clicked) app.filter_minecraft_versions();
}

void version_row(App& app, const FormLook& look) {
    version_dropdown(app, look);
    ImGui::SameLine();
    bool clicked = ImGui::Checkbox("Snapshots", &app.show_snapshots);
    ImGui::SameLine();
    clicked |= ImGui::Checkbox("Historical Versions", &app.show_historical);
    if (clicked) app.filter_minecraft_versions();
}

void loader_row(App& app, const FormLook& look) {
    bool type_changed = false;
    // The combo boxes go by their names, with no label of their own.
    ImGui::PushID("loader_type");
    ImGui::SetNextItemWidth(COMBO_WIDTH * look.point);
    if (ImGui::BeginCombo("##", std::string(net::meta::display_name(app.loader_type)).c_str())) {
        for (const LoaderType type : {LoaderType::Fabric, LoaderType::Quilt}) {
            const std::string name(net::meta::long_display_name(type));
            if (ImGui::Selectable(name.c_str(), type == app.loader_type) && type != app.loader_type) {
                app.loader_type = type;
                type_changed = true;
            }
        }
        ImGui::EndCombo();
    }
    ImGui::PopID();
    ImGui::SameLine();
    ImGui::TextUnformatted("Version: ");
    ImGui::SameLine();
    const auto releases = loader_releases(app.loader_versions, app.loader_type);
    ImGui::PushID("loader_version");
    ImGui::SetNextItemWidth(COMBO_WIDTH * look.point);
    look.fonts->note(app.loader_version);
    if (ImGui::BeginCombo("##", app.loader_version.c_str())) {
        for (const auto& release : releases) {
            if (!loader_offered(release, app.show_betas)) continue;
            look.fonts->note(release.version);
            if (ImGui::Selectable(release.version.c_str(), release.version == app.loader_version))
                app.loader_version = release.version;
        }
        ImGui::EndCombo();
    }
    ImGui::PopID();
    ImGui::SameLine();
    const bool betas_clicked = ImGui::Checkbox("Show Betas", &app.show_betas);
    app.loader_version = reselect_loader_version(loader_releases(app.loader_versions, app.loader_type),
                                                 app.loader_version, app.show_betas, betas_clicked || type_changed);
}

void location_row(App& app, const WindowFrame& frame, const FormLook& look) {
    input_text_keeping_escape("##location", nullptr, &app.dir_of(app.target));
    look.fonts->note(app.dir_of(app.target));
    ImGui::SameLine();
    if (ImGui::Button("Pick Location")) app.add_location_picker(frame);
}

void target_options(App& app) {
    switch (app.target) {
        case InstallTarget::Client:
            ImGui::Checkbox("Generate Profile", &app.generate_profile);
            break;
        case InstallTarget::Server:
            ImGui::Checkbox("Download Minecraft Server", &app.download_minecraft);
            break;
        case InstallTarget::MultiMC:
            ImGui::Checkbox("Copy Profile Path to Clipboard", &app.copy_profile_path);
            ImGui::SameLine();
            ImGui::Checkbox("Generate Instance Zip", &app.generate_zip);
            break;
    }
}

void install_button(App& app, const FormLook& look) {
    ImGui::PushFont(look.fonts->heading());
    const ImGuiStyle& style = ImGui::GetStyle();
    float width = ImGui::CalcTextSize("Install").x + 2.0f * style.FramePadding.x;
    if (width < INSTALL_MIN_WIDTH * look.point) width = INSTALL_MIN_WIDTH * look.point;
    centre_next(width);
    // While an installation runs the button looks the same and its clicks are not taken.
    if (ImGui::Button("Install", ImVec2(width, 0.0f)) && !app.installation) app.run_installation();
    ImGui::PopFont();
}

void form(App& app, const WindowFrame& frame, const FormLook& look) {
    ImGui::PushFont(look.fonts->heading());
    centre_next(ImGui::CalcTextSize("Vandrel Installer").x);
    ImGui::TextUnformatted("Vandrel Installer");
    ImGui::PopFont();

    space(look);
    ImGui::TextUnformatted("Environment");
    target_row(app);

    space(look);
    ImGui::TextUnformatted("Minecraft Version");
    version_row(app, look);

    space(look);
    ImGui::TextUnformatted("Loader");
    loader_row(app, look);

    space(look);
    const std::string_view label = location_label(app.target, app.generate_zip);
    ImGui::TextUnformatted(label.data(), label.data() + label.size());
    location_row(app, frame, look);

    space(look);
    target_options(app);

    space(look);
    install_button(app, look);
}

}  // namespace

FormLook prepare_toolkit(float pixels_per_point, FormFonts::Finder finder) {
    ImGuiIO& io = ImGui::GetIO();
    // The window keeps nothing between runs.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    // The window draws no frames while nothing happens, so a blinking cursor could be left
    // switched off in a focused field for as long as the user waits.
    io.ConfigInputTextCursorBlink = false;
    ImGui::StyleColorsLight();
    ImGuiStyle& style = ImGui::GetStyle();
    // Rows a little closer than the toolkit's default, and fields outlined so that they stand out
    // from the light panel.
    style.ItemSpacing.y = 3.0f;
    style.FrameBorderSize = 1.0f;
    style.ScaleAllSizes(pixels_per_point);
    return FormLook{std::make_shared<FormFonts>(BODY_SIZE * pixels_per_point, HEADING_SIZE * pixels_per_point,
                                                std::move(finder)),
                    pixels_per_point};
}

bool refresh_fonts(const FormLook& look) {
    for (const ImWchar typed : ImGui::GetIO().InputQueueCharacters) look.fonts->note(char32_t(typed));
    return look.fonts->refresh();
}

bool fonts_pending(const FormLook& look) { return look.fonts->pending(); }

void update(App& app, const WindowFrame& frame, const FormLook& look) {
    app.take_folder_pick();

    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->WorkPos);
    ImGui::SetNextWindowSize(viewport->WorkSize);
    ImGui::Begin("Vandrel Installer", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    // While a folder dialog is open nothing on the form may change.
    ImGui::BeginDisabled(app.picking);
    form(app, frame, look);
    ImGui::EndDisabled();
    ImGui::End();

    app.monitor_installation();
}

}  // namespace vandrel::ui::gui
