#pragma once
// The process's one logger: records on standard error, filtered by VANDREL_LOG, styled by VANDREL_LOG_STYLE.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
void write(Level level, std::string_view target, std::string_view message);

inline void info(std::string_view target, std::string_view message) { write(Level::Info, target, message); }
inline void error(std::string_view target, std::string_view message) { write(Level::Error, target, message); }

}  // namespace vandrel::log
