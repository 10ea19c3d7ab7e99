#pragma once
// The process's one logger: records on standard error, filtered by VANDREL_LOG, styled by VANDREL_LOG_STYLE.
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "errors.hpp"

namespace vandrel::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);

// A set of directives "target=level" or a bare "level", comma-separated. The directive with the
// longest target that prefixes a record's target decides, the later of two of one length; a bare
// level has the empty target. Directives that cannot be read are passed over, and a filter left
// without any keeps Error records of every target.
class Filter {
public:
    static Filter parse(std::string_view directives);
    bool enabled(Level level, std::string_view target) const;

private:
    struct Directive {
        std::string target;
        int max_level;  // 0 = off
    };
    std::vector<Directive> directives_;
};

// One record as it appears on standard error, line feed included.
std::string format_record(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                          std::string_view message, bool colour);

inline constexpr const char* DEFAULT_FILTER = "vandrel_installer_rs=info";

// Starts the logger from the environment; records written before it are dropped.
void init();
// Starts the logger with an explicit filter and style (for tests).
void init_with(std::string_view filter, bool colour);
bool enabled(Level level, std::string_view target);

// ===== Writing records =====
//
// A record's message is a fixed text of the program's own with a "{}" for each value, and the
// values are given apart from it: log::info(LOG_TARGET, "Installing server for {} to {}", id, dir).
// The values are what the outside gave (services, files, the user, the environment) and are shown
// as error texts show them, so that none can forge a line or drive the terminal: control
// characters escaped ("\n", "\u{1b}", ...), bytes that are not UTF-8 as "\xff", a text cut after
// text::SHOWN_CHARACTERS characters. Line breaks of the fixed text itself stay, and the record
// continues on further lines. What a value may be:
//   - a text (std::string, std::string_view, a literal): escaped and cut;
//   - a std::filesystem::path: escaped but never cut (the system bounds its length, and a cut path
//     hides which file is meant); one that is not UTF-8 shows as "<not representable>";
//   - an integer: in decimal;
//   - an InstallerError or an Own: written as it is, since it is text of the program's own.

// A text of the program's own put together at run time, written into a record as it is: fixed
// pieces, and error texts, whose outside values were escaped when they were made.
struct Own {
    std::string_view text;
};

namespace detail {

consteval std::size_t placeholder_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = text.find("{}"); at != std::string_view::npos; at = text.find("{}", at + 2)) ++count;
    return count;
}

// Deliberately not constexpr: called while a Format is checked, it fails the build.
void the_number_of_placeholders_differs_from_the_number_of_values();

std::string shown_text(std::string_view value);
std::string shown_path(const std::filesystem::path& path);
std::string shown_error(const InstallerError& error);

template <class T>
std::string shown(const T& value) {
    if constexpr (std::is_same_v<T, Own>) {
        return std::string(value.text);
    } else if constexpr (std::is_base_of_v<InstallerError, T>) {
        return shown_error(value);
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        return shown_path(value);
    } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) {
        return std::to_string(value);
    } else {
        static_assert(std::is_convertible_v<const T&, std::string_view>, "a log value is a text, a path, an integer, "
                                                                           "an InstallerError or a log::Own");
        return shown_text(value);
    }
}

// The fixed text with each "{}" replaced by the next value.
std::string compose(std::string_view format, std::initializer_list<std::string> values);

// Writes one record whose message is ready.
void write_message(Level level, std::string_view target, std::string_view message);

}  // namespace detail

// The fixed text of a record. Only a constant can be one, so no outside value is ever taken for
// fixed text, and a number of "{}" that differs from the number of values fails the build.
template <class... Values>
class Format {
public:
    template <class T>
        requires std::is_convertible_v<const T&, std::string_view>
    consteval Format(const T& text) : text_(text) {
        if (detail::placeholder_count(text_) != sizeof...(Values))
            detail::the_number_of_placeholders_differs_from_the_number_of_values();
    }
    std::string_view text() const { return text_; }

private:
    std::string_view text_;
};

// A record's message: the fixed text with each "{}" replaced by the next value, shown as above.
template <class... Values>
std::string message(Format<std::type_identity_t<Values>...> format, const Values&... values) {
    return detail::compose(format.text(), {detail::shown(values)...});
}

template <class... Values>
void write(Level level, std::string_view target, Format<std::type_identity_t<Values>...> format,
           const Values&... values) {
    if (!enabled(level, target)) return;
    detail::write_message(level, target, message<Values...>(format, values...));
}

template <class... Values>
void info(std::string_view target, Format<std::type_identity_t<Values>...> format, const Values&... values) {
    write<Values...>(Level::Info, target, format, values...);
}

template <class... Values>
void error(std::string_view target, Format<std::type_identity_t<Values>...> format, const Values&... values) {
    write<Values...>(Level::Error, target, format, values...);
}

}  // namespace vandrel::log
