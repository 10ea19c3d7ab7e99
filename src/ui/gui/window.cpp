#include "ui/gui/window.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <stb/stb_image.h>

#include "errors.hpp"
#include "platform/icon.hpp"
#include "platform/log.hpp"
#include "ui/gui/dialogs.hpp"
#include "ui/gui/form.hpp"
#include "version.hpp"

// GLFW's native access for X11, declared here rather than through its header, which needs the X11
// and XRandR development headers for this one function. An X window id is an XID (unsigned long).
// Weak: a GLFW built without X11 (for Wayland alone) lacks it, and the program must still start;
// then the dialogs simply have no parent window.
extern "C" unsigned long glfwGetX11Window(GLFWwindow* window) __attribute__((weak));

namespace vandrel::ui::gui {

namespace {

constexpr int WIDTH_POINTS = 630;
constexpr int HEIGHT_POINTS = 490;
// Every size of the form is this many times its size in points.
constexpr float ZOOM = 1.5f;
// After each event the toolkit needs a frame or two more to settle (a press activates a widget,
// the next frame draws it active, an opened pop-up measures itself before it shows).
constexpr int SETTLE_FRAMES = 3;

// The image decoded to RGBA pixels; freed with the object.
struct DecodedIcon {
    int width = 0, height = 0;
    unsigned char* pixels = nullptr;
    DecodedIcon() {
        int channels = 0;
        pixels = stbi_load_from_memory(ICON.data(), static_cast<int>(ICON.size()), &width, &height, &channels, 4);
        if (pixels == nullptr) {
            // The image is built into the program: failing to decode it is a broken build.
            std::fputs("The Vandrel Icon is a valid PNG file\n", stderr);
            std::abort();
        }
    }
    ~DecodedIcon() { stbi_image_free(pixels); }
    DecodedIcon(const DecodedIcon&) = delete;
    DecodedIcon& operator=(const DecodedIcon&) = delete;
};

std::string_view error_kind(int code) {
    switch (code) {
        case GLFW_NOT_INITIALIZED:
            return "NotInitialized";
        case GLFW_NO_CURRENT_CONTEXT:
            return "NoCurrentContext";
        case GLFW_INVALID_ENUM:
            return "InvalidEnum";
        case GLFW_INVALID_VALUE:
            return "InvalidValue";
        case GLFW_OUT_OF_MEMORY:
            return "OutOfMemory";
        case GLFW_API_UNAVAILABLE:
            return "ApiUnavailable";
        case GLFW_VERSION_UNAVAILABLE:
            return "VersionUnavailable";
        case GLFW_PLATFORM_ERROR:
            return "PlatformError";
        case GLFW_FORMAT_UNAVAILABLE:
            return "FormatUnavailable";
        case GLFW_NO_WINDOW_CONTEXT:
            return "NoWindowContext";
        default:
            return "Unknown";
    }
}

// The window system's own account of the call that just failed on this thread.
InstallerError window_failure(std::string_view fallback) {
    const char* description = nullptr;
    const int code = glfwGetError(&description);
    return from_window_error(error_kind(code), description ? std::string_view(description) : fallback);
}

// Set by the window's callbacks and by repaint requests; the loop draws frames while it is set.
std::atomic<bool> activity{false};

void note_activity() { activity.store(true, std::memory_order_release); }

// The loop's own callbacks, installed before the toolkit's, which call them on after their own.
void install_activity_callbacks(GLFWwindow* window) {
    glfwSetKeyCallback(window, [](GLFWwindow*, int, int, int, int) { note_activity(); });
    glfwSetCharCallback(window, [](GLFWwindow*, unsigned int) { note_activity(); });
    glfwSetMouseButtonCallback(window, [](GLFWwindow*, int, int, int) { note_activity(); });
    glfwSetCursorPosCallback(window, [](GLFWwindow*, double, double) { note_activity(); });
    glfwSetScrollCallback(window, [](GLFWwindow*, double, double) { note_activity(); });
    glfwSetCursorEnterCallback(window, [](GLFWwindow*, int) { note_activity(); });
    glfwSetWindowFocusCallback(window, [](GLFWwindow*, int) { note_activity(); });
    glfwSetFramebufferSizeCallback(window, [](GLFWwindow*, int, int) { note_activity(); });
    glfwSetWindowRefreshCallback(window, [](GLFWwindow*) { note_activity(); });
    glfwSetWindowContentScaleCallback(window, [](GLFWwindow*, float, float) { note_activity(); });
}

// Everything the window system and the toolkit hold, released in the reverse order of creation
// however far the start got.
struct Shell {
    bool glfw = false;
    GLFWwindow* window = nullptr;
    bool imgui = false;
    bool glfw_backend = false;
    bool gl_backend = false;
    std::shared_ptr<Repainter> repainter;

    ~Shell() {
        // No task's repaint request may reach the window system while it shuts down.
        if (repainter) repainter->detach();
        if (gl_backend) ImGui_ImplOpenGL3_Shutdown();
        if (glfw_backend) ImGui_ImplGlfw_Shutdown();
        if (imgui) ImGui::DestroyContext();
        if (window) glfwDestroyWindow(window);
        if (glfw) glfwTerminate();
    }
};

void draw_frame(GLFWwindow* window, App& app, const WindowFrame& frame, const FormLook& look) {
    // Characters new to the atlas go in between frames. A rebuild forgets the texture; one the
    // backend has not made yet it makes from the grown atlas on its first frame.
    const bool uploaded = ImGui::GetIO().Fonts->TexID != nullptr;
    if (refresh_fonts(look) && uploaded) {
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        ImGui_ImplOpenGL3_CreateFontsTexture();
    }
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    update(app, frame, look);
    ImGui::Render();
    int width = 0, height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    glViewport(0, 0, width, height);
    const ImVec4 background = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    glClearColor(background.x, background.y, background.z, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
}

void run_window(const std::string& title, const DecodedIcon& icon, App app) {
    Shell shell;
    if (!glfwInit()) throw window_failure("the window system could not be initialised");
    shell.glfw = true;

    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    // The size is in points: on a scaled screen the window grows with the screen's scale.
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, title.c_str());
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, title.c_str());
    shell.window = glfwCreateWindow(WIDTH_POINTS, HEIGHT_POINTS, title.c_str(), nullptr, nullptr);
    if (shell.window == nullptr) throw window_failure("the window could not be created");
    GLFWimage image{icon.width, icon.height, icon.pixels};
    glfwSetWindowIcon(shell.window, 1, &image);
    glfwMakeContextCurrent(shell.window);
    glfwSwapInterval(1);

    float scale_x = 1.0f, scale_y = 1.0f;
    glfwGetWindowContentScale(shell.window, &scale_x, &scale_y);
    const float pixels_per_point = ZOOM * (scale_x > 0.0f ? scale_x : 1.0f);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    shell.imgui = true;
    const FormLook look = prepare_toolkit(pixels_per_point);

    install_activity_callbacks(shell.window);
    if (!ImGui_ImplGlfw_InitForOpenGL(shell.window, true))
        throw from_window_error("PlatformError", "the toolkit could not attach to the window");
    shell.glfw_backend = true;
    if (!ImGui_ImplOpenGL3_Init("#version 130"))
        throw from_window_error("ApiUnavailable", "OpenGL 3 could not be loaded for the window");
    shell.gl_backend = true;

    shell.repainter = std::make_shared<Repainter>([] {
        note_activity();
        glfwPostEmptyEvent();
    });
    WindowFrame frame{shell.repainter, std::nullopt};
    if (glfwGetX11Window != nullptr) {
        if (const unsigned long native = glfwGetX11Window(shell.window); native != 0) frame.native_window = native;
    }

    int frames_due = SETTLE_FRAMES;
    while (!glfwWindowShouldClose(shell.window)) {
        // Asleep until something happens, unless the toolkit still needs frames.
        if (frames_due > 0)
            glfwPollEvents();
        else
            glfwWaitEvents();
        if (activity.exchange(false, std::memory_order_acq_rel)) frames_due = SETTLE_FRAMES;
        if (frames_due == 0) continue;
        --frames_due;
        draw_frame(shell.window, app, frame, look);
        // The frame drew characters the atlas lacked (as the fallback): one more draws them.
        if (frames_due == 0 && fonts_pending(look)) frames_due = 1;
    }
}

}  // namespace

void create_window() {
    log::info(LOG_TARGET, "Starting GUI installer...");
    const DecodedIcon icon;
    App app = App::create();
    const std::string title = std::string("Vandrel Installer ") + VERSION;
    run_window(title, icon, std::move(app));
}

}  // namespace vandrel::ui::gui
