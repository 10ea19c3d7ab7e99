/*
 * Decides which log records are wanted, formats them and writes them to standard error. One
 * process-wide logger holds the parsed filter and the colour choice; init() builds it from the
 * environment, and until one is installed enabled() says no and messages are dropped. A message
 * passes the filter first, is then formatted in full, and only the write itself happens under the
 * lock.
 */
#include "platform/log.hpp"

#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "platform/timestamp.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace vandrel::log {

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "INFO";
}

namespace {

std::string trim(std::string_view s) { return std::string(text::trim_white_space(s)); }

// Ignores case. An unknown word gives nothing, which Filter::parse takes for a target name when
// the word stands alone and skips when it follows "=".
std::optional<int> parse_level(std::string_view text) {
    const std::string lower = text::ascii_lower(text);
    if (lower == "off") return 0;
    if (lower == "error") return 1;
    if (lower == "warn") return 2;
    if (lower == "info") return 3;
    if (lower == "debug") return 4;
    if (lower == "trace") return 5;
    return std::nullopt;
}

const char* level_colour(Level level) {
    switch (level) {
        case Level::Error: return "\x1b[31m";
        case Level::Warn: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Debug: return "\x1b[34m";
        case Level::Trace: return "\x1b[36m";
    }
    return "";
}

struct Logger {
    Filter filter;
    bool colour = false;
};

// Set once and never freed after that, so a reader may keep the pointer without a lock. The
// acquire loads make sure that it sees a fully built filter.
std::atomic<Logger*> the_logger{nullptr};
std::mutex write_lock;

}  // namespace

// Splits at commas: "warn, net=debug" gives {"", 2} and {"net", 4}. An entry with an unknown level
// after "=" is skipped, and the others still count.
Filter Filter::parse(std::string_view directives) {
    Filter f;
    size_t start = 0;
    while (start <= directives.size()) {
        size_t comma = directives.find(',', start);
        std::string part = trim(directives.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!part.empty()) {
            size_t eq = part.find('=');
            if (eq == std::string::npos) {
                // A bare word is a level for every target, or else a target enabled at every level.
                if (auto level = parse_level(part)) {
                    f.directives_.push_back({"", *level});
                } else {
                    f.directives_.push_back({part, 5});
                }
            } else {
                std::string target = trim(part.substr(0, eq));
                if (auto level = parse_level(trim(part.substr(eq + 1)))) f.directives_.push_back({target, *level});
            }
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // A filter without one usable directive still lets errors through, from every target.
    if (f.directives_.empty()) f.directives_.push_back({"", 1});
    return f;
}

// The longest matching prefix decides alone. With {"", 2} and {"net", 4}, the target "net::http"
// gets 4 and "disk" gets 2. The prefix is plain text, so "network" matches "net" too. A target
// that no directive matches is disabled.
bool Filter::enabled(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        if (target.substr(0, d.target.size()) != d.target) continue;
        // Later directives win over earlier ones of the same length.
        if (!best || d.target.size() >= best->target.size()) best = &d;
    }
    return best && static_cast<int>(level) <= best->max_level;
}

std::string format_record(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                          std::string_view message, bool colour) {
    const std::string stamp = platform::rfc3339_text(std::chrono::floor<std::chrono::seconds>(time));

    std::string name(level_name(level));
    // Pads the shorter names, so that "WARN " and "ERROR" take the same width and the targets line
    // up.
    name.resize(5, ' ');

    std::string out;
    out.reserve(message.size() + target.size() + 48);
    out += colour ? "\x1b[2m[\x1b[0m" : "[";
    out += stamp;
    out += ' ';
    if (colour) {
        out += level_colour(level);
        out += name;
        out += "\x1b[0m";
    } else {
        out += name;
    }
    out += ' ';
    out += target;
    out += colour ? "\x1b[2m]\x1b[0m " : "] ";
    for (char c : message) {
        out.push_back(c);
        // Indents the further lines of a message, which sets them apart from the start of a new
        // record.
        if (c == '\n') out += "    ";
    }
    out.push_back('\n');
    return out;
}

void init_with(std::string_view filter, bool colour) {
    auto* logger = new Logger{Filter::parse(filter), colour};
    Logger* expected = nullptr;
    // The first logger stays. A later call deletes its own, since other threads may already be
    // using the installed one.
    if (!the_logger.compare_exchange_strong(expected, logger)) delete logger;
}

void init() {
    const char* directives = std::getenv("VANDREL_LOG");
    const char* style = std::getenv("VANDREL_LOG_STYLE");
    std::string_view s = style ? style : "auto";
    bool colour;
    if (s == "always") {
        colour = true;
    } else if (s == "never") {
        colour = false;
    } else {
        // Reached for "auto", an unset variable and any unknown word.
        colour = isatty(STDERR_FILENO) == 1;
    }
    // A variable that is set but empty does not select the default: it parses to no directive,
    // which leaves errors only.
    init_with(directives ? directives : DEFAULT_FILTER, colour);
}

bool enabled(Level level, std::string_view target) {
    Logger* logger = the_logger.load(std::memory_order_acquire);
    return logger && logger->filter.enabled(level, target);
}

namespace detail {

std::string shown_text(std::string_view value) { return text::shown_value(value); }

std::string shown_path(const std::filesystem::path& path) {
    const std::string& bytes = path.native();
    return text::is_valid_utf8(bytes) ? text::shown_whole(bytes) : platform::path_text(path);
}

std::string shown_error(const InstallerError& error) { return error.message; }

// Fills each "{}" in turn: "{} of {}" with "3" and "7" gives "3 of 7". Surplus placeholders stay
// as they are and surplus values are dropped. The search runs over the format only, so a "{}"
// inside a value is not filled.
std::string compose(std::string_view format, std::initializer_list<std::string> values) {
    std::string out;
    auto value = values.begin();
    std::size_t start = 0;
    for (std::size_t at; value != values.end() && (at = format.find("{}", start)) != std::string_view::npos;
         start = at + 2, ++value) {
        out.append(format.substr(start, at - start));
        out.append(*value);
    }
    out.append(format.substr(start));
    return out;
}

void write_message(Level level, std::string_view target, std::string_view message) {
    Logger* logger = the_logger.load(std::memory_order_acquire);
    if (!logger || !logger->filter.enabled(level, target)) return;
    std::string record = format_record(std::chrono::system_clock::now(), level, target, message, logger->colour);
    // One record can take several writes when the descriptor accepts only part of it; the lock
    // keeps another thread's record from landing in between.
    std::lock_guard guard(write_lock);
    // A record that cannot be written is dropped.
    platform::write_to_fd(STDERR_FILENO, record);
}

}  // namespace detail

}  // namespace vandrel::log
