#include "platform/zip.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "errors.hpp"
#include "platform/fd.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace vandrel::platform {

namespace {

// Without ZIP64 every size and offset field holds 32 bits.
constexpr std::uint64_t ZIP32_LIMIT = 0xFFFFFFFFull;
constexpr std::uint64_t DATA_DESCRIPTOR_SIZE = 16;  // signature, CRC, two 32-bit sizes

std::uint16_t get16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t get32(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(get16(b, at)) | static_cast<std::uint32_t>(get16(b, at + 2)) << 16;
}
void put16(std::string& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& b, std::size_t at, std::uint32_t v) {
    put16(b, at, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace

DosTime dos_time_utc(std::time_t instant) {
    std::tm t{};
    const bool known = gmtime_r(&instant, &t) != nullptr;
    if (!known || t.tm_year < 1980 - 1900 || t.tm_year > 2107 - 1900) {
        t = std::tm{};
        t.tm_year = 1980 - 1900;
        t.tm_mday = 1;
    }
    t.tm_sec -= t.tm_sec % 2;  // the DOS form counts seconds in pairs
    DosTime out;
    out.time = static_cast<std::uint16_t>(t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec / 2);
    out.date = static_cast<std::uint16_t>((t.tm_year - 80) << 9 | (t.tm_mon + 1) << 5 | t.tm_mday);
    out.unix_time = static_cast<std::int64_t>(timegm(&t));
    return out;
}

// The archive library writes the DOS fields from the local time of the entry's Unix time. Entries
// here carry UTC in them, which no local time zone gives in general (and no Unix time gives across a
// change of daylight saving time), so each header that the library emits is held back, its DOS fields
// are set to the entry's stamp, and only then is it written to the descriptor. The library also
// copies the Unix time into an extended-timestamp field; it is given the stamp's own Unix time, so
// that field agrees with the DOS fields. Entry data goes through to the descriptor as it comes.
//
// The library also ends every directory name with "/", even one that ends with a backslash. For such
// a name the held header loses that "/" again; the offsets in the central directory, which count the
// library's bytes, are then moved back by the bytes so removed.
struct ZipWriter::State {
    enum class Phase { Header, Data, CentralDirectory, Discard };

    archive* handle = nullptr;
    int fd = -1;
    Phase phase = Phase::Data;
    std::string held;           // header bytes not yet written
    int io_errno = 0;           // a failed write to the descriptor
    std::string limit_failure;  // an entry that outgrew the 32-bit fields
    std::unordered_set<std::string> names;
    // What the central directory must say of each entry, in its order.
    struct Written {
        DosTime stamp;
        bool drop_slash = false;     // the library's "/" after a name that ends with a backslash
        std::uint32_t shift = 0;     // bytes removed from the output before this entry's header
    };
    std::vector<Written> written;
    std::uint32_t removed = 0;    // bytes removed from the output so far
    bool in_file = false;         // the current entry is a file that takes data
    bool entry_open = false;      // an entry was started and not yet finished
    std::uint64_t entry_in = 0;   // bytes handed in for the current file entry
    std::uint64_t entry_out = 0;  // bytes the current entry has produced after its header
    bool finished = false;

    static la_ssize_t on_write(archive* a, void* client, const void* buffer, size_t size) {
        auto* self = static_cast<State*>(client);
        const char* bytes = static_cast<const char*>(buffer);
        switch (self->phase) {
            case Phase::Header:
            case Phase::CentralDirectory: self->held.append(bytes, size); return static_cast<la_ssize_t>(size);
            case Phase::Discard: return static_cast<la_ssize_t>(size);
            case Phase::Data: break;
        }
        self->entry_out += size;
        if (self->entry_out > ZIP32_LIMIT + DATA_DESCRIPTOR_SIZE) {
            self->limit_failure = "compressed entry exceeds the 4 GiB limit of an archive without ZIP64";
            archive_set_error(a, EFBIG, "%s", self->limit_failure.c_str());
            return -1;
        }
        if (int err = write_to_fd(self->fd, std::string_view(static_cast<const char*>(bytes), size))) {
            self->io_errno = err;
            archive_set_error(a, self->io_errno, "%s", std::strerror(self->io_errno));
            return -1;
        }
        return static_cast<la_ssize_t>(size);
    }

    // The failure of the archive library's last call, as the ZIP facility's failure.
    [[noreturn]] void fail_zip() {
        if (io_errno != 0) throw from_zip_error(ZipFailureKind::Io, render_io_error(io_errno));
        if (!limit_failure.empty()) throw from_zip_error(ZipFailureKind::InvalidArchive, limit_failure);
        const char* message = archive_error_string(handle);
        throw from_zip_error(ZipFailureKind::InvalidArchive, message ? message : "archive writer failed");
    }

    // The same failure, as the I/O failure of writing an entry's data.
    [[noreturn]] void fail_io() {
        if (io_errno != 0) throw from_io_error(io_errno);
        if (!limit_failure.empty()) throw from_io_error("FileTooLarge", limit_failure);
        const char* message = archive_error_string(handle);
        throw from_io_error("Other", message ? message : "archive writer failed");
    }

    [[noreturn]] static void fail_layout(const char* what) {
        throw from_zip_error(ZipFailureKind::InvalidArchive,
                             std::string("unexpected ") + what + " from the archive library");
    }

    void check_open() const {
        if (finished) throw from_zip_error(ZipFailureKind::InvalidArchive, "the archive is already complete");
    }

    void flush_held() {
        const int err = write_to_fd(fd, std::string_view(reinterpret_cast<const char*>(held.data()), held.size()));
        held.clear();
        if (err != 0) {
            io_errno = err;
            throw from_zip_error(ZipFailureKind::Io, render_io_error(err));
        }
    }

    // Removes the "/" that ends the name field of a header whose name starts at `name_at` and whose
    // name length is stored at `length_at`.
    void drop_trailing_slash(std::size_t length_at, std::size_t name_at, const char* what) {
        const std::size_t length = get16(held, length_at);
        if (length == 0 || held.size() < name_at + length || held[name_at + length - 1] != '/') fail_layout(what);
        held.erase(name_at + length - 1, 1);
        put16(held, length_at, static_cast<std::uint16_t>(length - 1));
    }

    void patch_local_header(const Written& entry) {
        if (held.size() < 30 || get32(held, 0) != 0x04034b50) fail_layout("local header");
        put16(held, 10, entry.stamp.time);
        put16(held, 12, entry.stamp.date);
        if (entry.drop_slash) drop_trailing_slash(26, 30, "local header");
        if (held.size() != 30 + std::size_t{get16(held, 26)} + get16(held, 28)) fail_layout("local header");
    }

    void patch_central_directory() {
        std::size_t at = 0;
        std::size_t index = 0;
        while (held.size() >= at + 46 && get32(held, at) == 0x02014b50) {
            if (index >= written.size()) fail_layout("central directory");
            const Written& entry = written[index];
            put16(held, at + 12, entry.stamp.time);
            put16(held, at + 14, entry.stamp.date);
            put32(held, at + 42, get32(held, at + 42) - entry.shift);
            if (entry.drop_slash) drop_trailing_slash(at + 28, at + 46, "central directory");
            at += 46 + std::size_t{get16(held, at + 28)} + get16(held, at + 30) + get16(held, at + 32);
            ++index;
        }
        // The end record: the directory's size and where it starts.
        if (index != written.size() || held.size() < at + 22 || get32(held, at) != 0x06054b50)
            fail_layout("central directory");
        put32(held, at + 12, static_cast<std::uint32_t>(at));
        put32(held, at + 16, get32(held, at + 16) - removed);
    }

    void finish_entry() {
        if (!entry_open) return;
        entry_open = false;
        in_file = false;
        phase = Phase::Data;
        const int status = archive_write_finish_entry(handle);
        if (status != ARCHIVE_OK) fail_zip();
    }

    // Writes the header of a new entry whose name has already been checked.
    void begin_entry(const std::string& name, bool directory) {
        finish_entry();
        names.insert(name);
        const Written entry{dos_time_utc(std::time(nullptr)), directory && name.back() == '\\', removed};

        std::unique_ptr<archive_entry, void (*)(archive_entry*)> header(archive_entry_new(), archive_entry_free);
        if (!header) throw from_zip_error(ZipFailureKind::Io, render_io_error(ENOMEM));
        archive_entry_set_pathname_utf8(header.get(), name.c_str());
        archive_entry_set_filetype(header.get(), directory ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(header.get(), directory ? 0755 : 0644);
        archive_entry_set_mtime(header.get(), static_cast<std::time_t>(entry.stamp.unix_time), 0);
        if (directory) archive_entry_set_size(header.get(), 0);

        phase = Phase::Header;
        held.clear();
        const int status = archive_write_header(handle, header.get());
        phase = Phase::Data;
        if (status < ARCHIVE_WARN) {
            held.clear();
            fail_zip();
        }
        written.push_back(entry);
        patch_local_header(entry);
        if (entry.drop_slash) ++removed;
        flush_held();
        if (status != ARCHIVE_OK) fail_zip();
        entry_open = true;
        in_file = !directory;
        entry_in = 0;
        entry_out = 0;
    }

    void complete() {
        finish_entry();
        phase = Phase::CentralDirectory;
        held.clear();
        const int status = archive_write_close(handle);
        phase = Phase::Discard;
        if (status != ARCHIVE_OK) fail_zip();
        patch_central_directory();
        flush_held();
    }

    // Frees the library's handle without letting it write anything more to the descriptor.
    void release() {
        finished = true;
        if (handle == nullptr) return;
        phase = Phase::Discard;
        archive_write_free(handle);
        handle = nullptr;
    }

    // Checks a name before anything of its entry is written.
    void check_name(const std::string& name) const {
        // Names are flagged as UTF-8 in the archive; other bytes would make it unreadable for many readers.
        if (!text::is_valid_utf8(name)) throw from_zip_error(ZipFailureKind::InvalidArchive, "file name is not valid UTF-8");
        if (names.count(name) != 0)
            throw from_zip_error(ZipFailureKind::InvalidArchive, "duplicate file name: " + text::shown_value(name));
    }
};

ZipWriter::ZipWriter(int fd) : state_(std::make_unique<State>()) {
    state_->fd = fd;
    archive* a = archive_write_new();
    if (a == nullptr) {
        state_->finished = true;
        throw from_zip_error(ZipFailureKind::Io, render_io_error(ENOMEM));
    }
    state_->handle = a;
    auto fail = [&](const char* what) {
        std::string message = archive_error_string(a) ? archive_error_string(a) : what;
        state_->release();
        throw from_zip_error(ZipFailureKind::InvalidArchive, message);
    };
    if (archive_write_set_format_zip(a) != ARCHIVE_OK) fail("ZIP format unavailable");
    // Sizes of streamed entries are unknown when their headers go out; without this the library
    // would reserve ZIP64 fields for every such entry.
    if (archive_write_set_format_option(a, "zip", "zip64", nullptr) != ARCHIVE_OK) fail("zip64 option refused");
    if (archive_write_set_format_option(a, "zip", "compression", "deflate") != ARCHIVE_OK)
        fail("compression option refused");
    if (archive_write_set_format_option(a, "zip", "compression-level", "6") != ARCHIVE_OK)
        fail("compression level refused");
    // Names are stored as UTF-8 and flagged so, whatever the process's locale.
    if (archive_write_set_format_option(a, "zip", "hdrcharset", "UTF-8") != ARCHIVE_OK)
        fail("header charset refused");
    // Unblocked output: every piece the library produces reaches the callback at once, so a header
    // arrives whole while it is being written.
    archive_write_set_bytes_per_block(a, 0);
    state_->phase = State::Phase::Header;  // nothing is expected before the first entry
    if (archive_write_open2(a, state_.get(), nullptr, &State::on_write, nullptr, nullptr) != ARCHIVE_OK)
        fail("cannot open the archive writer");
    state_->phase = State::Phase::Data;
    if (!state_->held.empty()) {
        try {
            state_->flush_held();
        } catch (...) {
            fail("write failed");
        }
    }
}

ZipWriter::~ZipWriter() {
    if (state_) state_->release();
}

void ZipWriter::start_file(const std::string& name) {
    state_->check_open();
    state_->check_name(name);
    state_->begin_entry(name, false);
}

void ZipWriter::write(std::span<const unsigned char> data) {
    State& s = *state_;
    if (s.finished || !s.in_file) throw from_io_error("Other", "no file entry has been started in the archive");
    if (data.empty()) return;
    if (s.entry_in + data.size() > ZIP32_LIMIT)
        throw from_io_error("FileTooLarge", "entry exceeds the 4 GiB limit of an archive without ZIP64");
    s.phase = State::Phase::Data;
    const unsigned char* at = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const la_ssize_t n = archive_write_data(s.handle, at, left);
        if (n <= 0) s.fail_io();
        at += n;
        left -= static_cast<std::size_t>(n);
        s.entry_in += static_cast<std::uint64_t>(n);
    }
}

void ZipWriter::write(std::string_view data) {
    write(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(data.data()), data.size()));
}

void ZipWriter::add_directory(const std::string& name) {
    state_->check_open();
    std::string stored = name;
    if (stored.empty() || (stored.back() != '/' && stored.back() != '\\')) stored += '/';
    state_->check_name(stored);
    state_->begin_entry(stored, true);
}

void ZipWriter::finish() {
    State& s = *state_;
    if (s.finished) return;
    s.finished = true;
    try {
        s.complete();
    } catch (...) {
        s.release();
        throw;
    }
    s.release();
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

// Whether a failure number from the archive library is the system's rather than its own marker for
// a format problem (EILSEQ where the system has no EFTYPE) or a misuse (EINVAL).
bool is_system_failure(int number) {
#ifdef EFTYPE
    if (number == EFTYPE) return false;
#endif
    return number > 0 && number != EILSEQ && number != EINVAL;
}

std::string library_message(archive* a, const char* fallback) {
    const char* message = archive_error_string(a);
    return message ? message : fallback;
}

// The library's wording is the only sign of a method or feature it does not support.
bool is_unsupported(const std::string& message) { return message.find("nsupported") != std::string::npos; }

// The archive library turns entry names into the character set of the current locale, and in the
// C locale it gives up on every name that is not ASCII. For the time of one read this thread works
// in a UTF-8 locale, so that UTF-8 names arrive as they are stored.
class Utf8LocaleScope {
public:
    Utf8LocaleScope() {
        utf8_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (utf8_ != static_cast<locale_t>(0)) previous_ = uselocale(utf8_);
    }
    ~Utf8LocaleScope() {
        if (utf8_ == static_cast<locale_t>(0)) return;
        uselocale(previous_);
        freelocale(utf8_);
    }
    Utf8LocaleScope(const Utf8LocaleScope&) = delete;
    Utf8LocaleScope& operator=(const Utf8LocaleScope&) = delete;

private:
    locale_t utf8_ = static_cast<locale_t>(0);
    locale_t previous_ = static_cast<locale_t>(0);
};

// The archive handle goes before the descriptor it reads.
struct ReadSession {
    UniqueFd fd;
    archive* handle = nullptr;
    ~ReadSession() {
        if (handle) archive_read_free(handle);
    }
};

// A failure while finding the entry: the ZIP facility's.
[[noreturn]] void fail_archive(archive* a) {
    const int number = archive_errno(a);
    if (is_system_failure(number)) throw from_zip_error(ZipFailureKind::Io, render_io_error(number));
    std::string message = library_message(a, "not a ZIP archive");
    if (is_unsupported(message)) throw from_zip_error(ZipFailureKind::UnsupportedArchive, message);
    throw from_zip_error(ZipFailureKind::InvalidArchive, message);
}

std::string entry_name(archive_entry* entry) {
    if (const char* stored = archive_entry_pathname(entry)) return stored;
    if (const char* utf8 = archive_entry_pathname_utf8(entry)) return utf8;
    return {};
}

// The archive library reports every backslash in an entry name as "/", so a name is looked for in
// that form too. (Two entries that differ only there cannot be told apart; the first one is taken.)
std::string as_reported(std::string name) {
    for (char& c : name)
        if (c == '\\') c = '/';
    return name;
}

}  // namespace

std::optional<std::string> read_zip_entry_up_to(const std::filesystem::path& archive_path, const std::string& name,
                                                std::size_t limit) {
    const Utf8LocaleScope utf8_names;
    ReadSession session;
    session.fd.reset(retry_eintr([&] { return ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!session.fd) throw from_io_error(errno, archive_path);

    session.handle = archive_read_new();
    archive* a = session.handle;
    if (a == nullptr) throw from_zip_error(ZipFailureKind::Io, render_io_error(ENOMEM));
    // The seekable reader goes by the central directory, which is what says what the archive holds.
    archive_read_support_format_zip_seekable(a);
    if (archive_read_open_fd(a, session.fd.get(), 64 * 1024) != ARCHIVE_OK) fail_archive(a);

    const std::string wanted = as_reported(name);
    archive_entry* entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(a, &entry);
        if (status == ARCHIVE_EOF) throw from_zip_error(ZipFailureKind::FileNotFound);
        if (status < ARCHIVE_WARN) fail_archive(a);
        if (entry_name(entry) == wanted) break;
    }
    if (archive_entry_is_encrypted(entry))
        throw from_zip_error(ZipFailureKind::UnsupportedArchive, "encrypted entries are not supported");

    std::string content;
    // The recorded size is only a hint: the archive says it, the data may not.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0)
        content.reserve(static_cast<std::size_t>(
            std::min(static_cast<std::uint64_t>(archive_entry_size(entry)), std::uint64_t{limit})));
    char buffer[64 * 1024];
    for (;;) {
        const la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            // Warnings count too: a CRC or size mismatch is reported as one, after the data.
            const int number = archive_errno(a);
            const std::string message = library_message(a, "cannot read the entry");
            if (is_unsupported(message)) throw from_zip_error(ZipFailureKind::UnsupportedArchive, message);
            if (is_system_failure(number)) throw from_io_error(number);
            throw from_io_error("InvalidData", message);
        }
        content.append(buffer, static_cast<std::size_t>(n));
        if (content.size() > limit) return std::nullopt;
    }
    return content;
}

std::string read_zip_entry(const std::filesystem::path& archive, const std::string& name) {
    // Nothing can hold more than SIZE_MAX bytes, so there is always a value.
    return *read_zip_entry_up_to(archive, name, SIZE_MAX);
}

}  // namespace vandrel::platform
