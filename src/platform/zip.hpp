#pragma once
// ZIP archives: a streaming writer for the instance archive and the server launch jar, and a reader
// that takes one entry out of an existing archive.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vandrel::platform {

// The DOS date and time fields of a ZIP header for one instant, read as UTC. Instants the DOS form
// cannot hold (before 1980, after 2107) give 1980-01-01 00:00:00.
struct DosTime {
    std::uint16_t time = 0;  // hour << 11 | minute << 5 | second / 2
    std::uint16_t date = 0;  // (year - 1980) << 9 | month << 5 | day
    // The Unix time that the fields stand for, read as UTC (seconds rounded down to even).
    std::int64_t unix_time = 0;
};
DosTime dos_time_utc(std::time_t instant);

// Writes a ZIP archive onto an open file descriptor, entry by entry, in call order.
//
// Ownership: the descriptor stays its owner's (an AtomicFile, so that only a finished archive ever
// appears under its name). The writer only writes to it and never closes it; the descriptor must
// outlive the writer.
//
// Entries: files are Deflate at level 6 with Unix mode 0644, directories are stored with mode 0755;
// each is stamped with the UTC time at which it was started. No ZIP64: an entry over 4 GiB is
// refused. A name used twice in one archive is refused before anything of the second is written.
//
// Failures: starting an entry, adding a directory and completing the archive throw the ZIP failure
// (from_zip_error: Io for a failed write to the descriptor, InvalidArchive for what the archive
// library refuses). Writing an entry's data throws a plain I/O failure (from_io_error), since for the
// caller that step is writing a file's contents.
class ZipWriter {
public:
    explicit ZipWriter(int fd);
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;
    // A writer released before finish() writes nothing more: what it wrote is an unfinished
    // archive, for its owner to throw away.
    ~ZipWriter();

    void start_file(const std::string& name);
    void write(std::span<const unsigned char> data);
    void write(std::string_view data);
    // The name gets "/" appended unless it already ends with "/" or "\".
    void add_directory(const std::string& name);
    // Writes the central directory and the end record. Later calls do nothing.
    void finish();

    struct State;

private:
    std::unique_ptr<State> state_;
};

// Reads the entry of exactly that name out of the archive and verifies its CRC. Returns its bytes.
// Throws: the file cannot be opened -> the I/O failure with the path; not an archive ->
// ZIP InvalidArchive; no such entry -> ZIP FileNotFound; compression method or encryption not
// supported -> ZIP UnsupportedArchive; the entry's data cannot be read or fails its CRC -> an I/O
// failure (kind InvalidData for damaged data).
std::string read_zip_entry(const std::filesystem::path& archive, const std::string& name);

// The same for an entry that may be too large to hold: nullopt once more than `limit` bytes have
// been inflated, and nothing more is read then (an entry of a few kilobytes can inflate to
// gigabytes).
std::optional<std::string> read_zip_entry_up_to(const std::filesystem::path& archive, const std::string& name,
                                                std::size_t limit);

}  // namespace vandrel::platform
