/*
 * Tests the ZIP writer and reader against each other and against outside evidence. What ZipWriter
 * produces is parsed by central_directory, a small separate parser, so that a mistake shared by
 * writer and reader cannot cancel out; the reader is also tried on fixture archives. The damage
 * tests combine these tools: take an archive, locate an entry's data through its Header, flip bits
 * and read it again. In the writer tests the order of calls matters: start_file, then write, then
 * finish, with the descriptor outliving the writer.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "errors.hpp"
#include "platform/fd.hpp"
#include "platform/zip.hpp"
#include "test_support.hpp"

using namespace vandrel;
using platform::read_zip_entry;
using platform::ZipWriter;
namespace fs = std::filesystem;
using vandrel::testing::failure_of;
using vandrel::testing::put_file;
using vandrel::testing::slurp;
using vandrel::testing::TempDir;

namespace {

// Derived from the path of this source file, from tests/unit to tests/fixtures/zip. The tests
// therefore need the source tree at run time and, if the compiler was given a relative path, the
// matching working folder.
const fs::path FIXTURES = fs::path(__FILE__).parent_path().parent_path() / "fixtures" / "zip";

// The caller owns the descriptor and ZipWriter borrows it, so the result must be kept in a
// variable declared before the writer: locals are destroyed in reverse order, and the writer has
// to go first.
platform::UniqueFd create_file(const fs::path& path) {
    return platform::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

// The contents that make_fixtures.py gives its entries.
std::string fixture_content(const std::string& name) {
    // Has to agree byte for byte with what the script writes, so a change on one side needs the
    // same change on the other.
    std::string line = name + ": the quick brown fox jumps over the lazy dog\n", out;
    for (int i = 0; i < 8; ++i) out += line;
    return out;
}

// --- An independent reader of the archive's own records, to see what the writer put there. ---

std::uint32_t le(const std::string& b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    // Starts at the highest byte and works down to the lowest, so "PK\x01\x02" gives 0x02014b50.
    // With at(), a read past the end throws and fails the test. The result has room for four bytes
    // at most.
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b.at(at + i));
    return v;
}

// One central directory record, reduced to the fields the tests look at. The high byte of made_by
// names the system that the mode bits belong to, the upper half of external holds the Unix mode,
// and local_offset counts from the start of the file.
struct Header {
    std::string name;
    unsigned made_by = 0, flags = 0, method = 0, dos_time = 0, dos_date = 0;
    std::uint32_t compressed = 0, external = 0, local_offset = 0;
    std::optional<std::uint32_t> ut_mtime;  // the extended-timestamp field's modification time
};

// Walks the extra fields, each a two-byte id, a two-byte size and that many bytes of data, looking
// for "UT", which reads as 0x5455. Its data is a flag byte and then the time, present if bit 0 is
// set, hence at least 5 bytes. Other fields are skipped by 4 + size, so one of size 5 moves the
// position by 9. If none fits, the result is nullopt.
std::optional<std::uint32_t> ut_mtime_of(const std::string& b, std::size_t at, std::size_t length) {
    for (std::size_t end = at + length; at + 4 <= end;) {
        const std::uint32_t id = le(b, at, 2), size = le(b, at + 2, 2);
        if (id == 0x5455 && size >= 5 && (b.at(at + 4) & 1)) return le(b, at + 5, 4);
        at += 4 + size;
    }
    return std::nullopt;
}

// The central directory, in its order, each record checked against its local header.
std::vector<Header> central_directory(const std::string& b) {
    // The end record stands last, so it is searched from the back; its fixed part has 22 bytes.
    const std::size_t eocd = b.rfind(std::string("PK\x05\x06", 4));
    if (eocd == std::string::npos || eocd + 22 > b.size()) throw std::runtime_error("no end record");
    const std::uint32_t count = le(b, eocd + 10, 2), size = le(b, eocd + 12, 4), start = le(b, eocd + 16, 4);
    // The directory must end exactly where the end record begins, which also rules out ZIP64
    // records between the two.
    if (start + size != eocd) throw std::runtime_error("central directory size or offset wrong");
    std::vector<Header> out;
    std::size_t at = start;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (le(b, at, 4) != 0x02014b50) throw std::runtime_error("bad central record signature");
        Header h;
        h.made_by = le(b, at + 4, 2);
        h.flags = le(b, at + 8, 2);
        h.method = le(b, at + 10, 2);
        h.dos_time = le(b, at + 12, 2);
        h.dos_date = le(b, at + 14, 2);
        h.compressed = le(b, at + 20, 4);
        // Lengths of the name, the extra field and the comment, which follow the 46 fixed bytes in
        // that order and together give the step to the next record.
        const std::uint32_t n = le(b, at + 28, 2), m = le(b, at + 30, 2), k = le(b, at + 32, 2);
        h.external = le(b, at + 38, 4);
        h.local_offset = le(b, at + 42, 4);
        h.name = b.substr(at + 46, n);
        h.ut_mtime = ut_mtime_of(b, at + 46 + n, m);
        at += 46 + n + m + k;

        const std::size_t local = h.local_offset;
        if (le(b, local, 4) != 0x04034b50) throw std::runtime_error("bad local header at " + h.name);
        // The local header has 30 fixed bytes and its own lengths; its extra field may differ in
        // size from the central one.
        const std::uint32_t ln = le(b, local + 26, 2), lm = le(b, local + 28, 2);
        // Sizes are not compared, because a writer that streams may leave them zero in the local
        // header and add them after the data.
        if (b.substr(local + 30, ln) != h.name || le(b, local + 8, 2) != h.method ||
            le(b, local + 10, 2) != h.dos_time || le(b, local + 12, 2) != h.dos_date ||
            ut_mtime_of(b, local + 30 + ln, lm) != h.ut_mtime)
            throw std::runtime_error("local header disagrees with the central directory at " + h.name);
        out.push_back(h);
    }
    // The counted records must fill the directory, so a count that is too low is caught here.
    if (at != eocd) throw std::runtime_error("central directory has trailing bytes");
    return out;
}

// Unpacks the DOS fields: 5 bits of hours, 6 of minutes and 5 of two-second steps; 7 bits of years
// from 1980, 4 of months and 5 of days. tm_year counts from 1900, hence the 80, and tm_mon from 0.
// A seconds field of 10 means 20 seconds. timegm takes the parts as UTC whatever TZ says, which
// the test with a foreign time zone relies on.
std::int64_t dos_to_utc(unsigned time, unsigned date) {
    std::tm t{};
    t.tm_year = static_cast<int>(date >> 9) + 80;
    t.tm_mon = static_cast<int>(date >> 5 & 15) - 1;
    t.tm_mday = static_cast<int>(date & 31);
    t.tm_hour = static_cast<int>(time >> 11);
    t.tm_min = static_cast<int>(time >> 5 & 63);
    t.tm_sec = static_cast<int>(time & 31) * 2;
    return timegm(&t);
}

// Finds the first data byte behind the local header. The lengths must be read from that header,
// since the extra field of the central record can have another length.
std::size_t data_offset(const std::string& b, const Header& h) {
    return h.local_offset + 30 + le(b, h.local_offset + 26, 2) + le(b, h.local_offset + 28, 2);
}

std::string sample_text(std::size_t size) {
    std::string out;
    // The numbers run 0, 919, 838 and so on; 7919 shares no factor with 1000, so they repeat only
    // after 1000 lines. The text is the same on each run.
    for (std::size_t i = 0; out.size() < size; ++i)
        out += "line " + std::to_string(i * 7919 % 1000) + " of the sample\n";
    // Cuts the last line so that the size is exact.
    out.resize(size);
    return out;
}

}  // namespace

TEST(ZipWriter, EntriesKeepOrderMethodsModesAndUtcStamp) {
    // The DOS fields must carry UTC even where local time is hours away from it.
    setenv("TZ", "America/New_York", 1);
    // Makes the C library take up the new TZ. A stamp made from local time would be four or five
    // hours off and fall outside the window checked below.
    tzset();
    TempDir dir;
    const fs::path path = dir.path / "instance.zip";
    const std::string big = sample_text(300000);

    const std::time_t before = std::time(nullptr);
    {
        // The inner block ends the writer and closes the file before the bytes are read back.
        const platform::UniqueFd fd = create_file(path);
        ZipWriter zip(fd.get());
        zip.start_file("instance.cfg");
        zip.write(std::string_view("InstanceType=OneSix\n"));
        zip.write(std::string_view("name=demo\n"));
        // A directory name without a slash gets one, while "META-INF/" and "win\\" keep the ending
        // they have.
        zip.add_directory("patches");
        zip.start_file("patches/net.minecraft.json");
        zip.write(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(big.data()), big.size()));
        zip.add_directory("META-INF/");
        zip.add_directory("win\\");
        // The next start_file ends this entry, so a file with no write in between is stored empty.
        zip.start_file("empty.txt");
        zip.start_file("caf\xc3\xa9.txt");
        zip.write(std::string_view("\xc3\xa9"));
        zip.finish();
    }
    const std::time_t after = std::time(nullptr);

    const std::string bytes = slurp(path);
    const std::vector<Header> entries = central_directory(bytes);
    struct Expected {
        std::string name;
        bool directory;
    };
    const std::vector<Expected> expected = {{"instance.cfg", false}, {"patches/", true},
                                            {"patches/net.minecraft.json", false}, {"META-INF/", true},
                                            {"win\\", true}, {"empty.txt", false}, {"caf\xc3\xa9.txt", false}};
    ASSERT_EQ(entries.size(), expected.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Header& h = entries[i];
        SCOPED_TRACE(h.name);
        EXPECT_EQ(h.name, expected[i].name);
        EXPECT_EQ(h.made_by >> 8, 3u);  // Unix
        // Files use Deflate (8), the empty one included; directories are stored (0).
        EXPECT_EQ(h.method, expected[i].directory ? 0u : 8u);
        // The upper 16 bits hold the Unix mode with its file type: 040755 for a directory, 0100644
        // for a regular file.
        EXPECT_EQ(h.external, (expected[i].directory ? 040755u : 0100644u) << 16);
        EXPECT_EQ(h.flags & 1u, 0u);  // not encrypted
        const std::int64_t stamped = dos_to_utc(h.dos_time, h.dos_date);
        // DOS time has steps of two seconds and is rounded down, so a writing begun at an odd
        // second may carry a stamp one second earlier: 1001 allows 1000.
        EXPECT_GE(stamped, before - before % 2);
        EXPECT_LE(stamped, after);
        // The extended field may be absent, but when present it must agree with the rounded DOS
        // time.
        if (h.ut_mtime) {
            EXPECT_EQ(*h.ut_mtime, static_cast<std::uint32_t>(stamped));
        }
    }
    EXPECT_EQ(bytes.find("PK\x06\x06"), std::string::npos);  // no ZIP64 end record

    // The two writes come back joined as one content.
    EXPECT_EQ(read_zip_entry(path, "instance.cfg"), "InstanceType=OneSix\nname=demo\n");
    EXPECT_EQ(read_zip_entry(path, "patches/net.minecraft.json"), big);
    EXPECT_EQ(read_zip_entry(path, "empty.txt"), "");
    EXPECT_EQ(read_zip_entry(path, "caf\xc3\xa9.txt"), "\xc3\xa9");
    EXPECT_EQ(read_zip_entry(path, "patches/"), "");
}

TEST(ZipWriter, DosFieldsOfAnInstant) {
    struct Case {
        std::time_t instant;
        unsigned time, date;
    };
    // The fields cover 1980 to 2107, and an instant outside that range gives 1980-01-01 00:00:00
    // instead of a wrapped year. In the first case second 21 is halved to 10, and 2023 is stored
    // as 43.
    const Case cases[] = {
        {1700000001, 22u << 11 | 13u << 5 | 10u, 43u << 9 | 11u << 5 | 14u},   // 2023-11-14 22:13:21 -> :20
        {315532799, 0u, 0u << 9 | 1u << 5 | 1u},                                // 1979-12-31 23:59:59 -> 1980-01-01
        {315532800, 0u, 0u << 9 | 1u << 5 | 1u},                                // 1980-01-01 00:00:00
        {4354819198, 23u << 11 | 59u << 5 | 29u, 127u << 9 | 12u << 5 | 31u},  // 2107-12-31 23:59:58
        {4354819200, 0u, 0u << 9 | 1u << 5 | 1u},                               // 2108-01-01 -> 1980-01-01
        {-1, 0u, 0u << 9 | 1u << 5 | 1u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.instant);
        const platform::DosTime d = platform::dos_time_utc(c.instant);
        EXPECT_EQ(d.time, c.time);
        EXPECT_EQ(d.date, c.date);
        // unix_time is the instant the fields stand for, not the one passed in: 1700000001 gives
        // 1700000000, and -1 gives 315532800.
        EXPECT_EQ(d.unix_time, dos_to_utc(c.time, c.date));
    }
}

TEST(ZipWriter, RefusesANameWrittenTwiceBeforeWritingAnything) {
    TempDir dir;
    const fs::path path = dir.path / "dup.zip";
    const platform::UniqueFd fd = create_file(path);
    ZipWriter zip(fd.get());
    zip.start_file("a.txt");
    zip.write(std::string_view("first"));
    zip.add_directory("d");
    zip.start_file("d");  // a file beside the directory "d/" is another name
    // The refusals come while "d" is open, and must neither end that entry nor write a header.
    EXPECT_EQ(failure_of([&] { zip.start_file("a.txt"); }),
              "ZipError { kind: InvalidArchive, message: \"duplicate file name: a.txt\" }");
    EXPECT_EQ(failure_of([&] { zip.add_directory("d/"); }),
              "ZipError { kind: InvalidArchive, message: \"duplicate file name: d/\" }");
    // Names are compared after the slash is added, so the directory "d" meets the earlier "d/".
    EXPECT_EQ(failure_of([&] { zip.add_directory("d"); }),
              "ZipError { kind: InvalidArchive, message: \"duplicate file name: d/\" }");
    // The refused names left no trace: the archive goes on and closes whole.
    zip.write(std::string_view("second"));
    zip.finish();

    const std::vector<Header> entries = central_directory(slurp(path));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "a.txt");
    EXPECT_EQ(entries[1].name, "d/");
    EXPECT_EQ(entries[2].name, "d");
    EXPECT_EQ(read_zip_entry(path, "a.txt"), "first");
    // "second" was written after the refusals and still went into the entry that was open before
    // them.
    EXPECT_EQ(read_zip_entry(path, "d"), "second");
}

TEST(ZipWriter, BorrowsTheDescriptorAndWritesNothingOnceReleasedUnfinished) {
    TempDir dir;
    const fs::path finished = dir.path / "finished.zip", released = dir.path / "released.zip";
    {
        const platform::UniqueFd fd = create_file(finished);
        ZipWriter zip(fd.get());
        zip.start_file("x");
        zip.finish();
        // F_GETFD gives -1 on a closed descriptor, so this shows that finish left it open.
        EXPECT_NE(fcntl(fd.get(), F_GETFD), -1);  // still its owner's
        zip.finish();                             // a second call has nothing left to do
        EXPECT_EQ(failure_of([&] { zip.start_file("y"); }),
                  "ZipError { kind: InvalidArchive, message: \"the archive is already complete\" }");
    }
    EXPECT_EQ(central_directory(slurp(finished)).size(), 1u);
    std::size_t written = 0;
    {
        const platform::UniqueFd fd = create_file(released);
        ZipWriter zip(fd.get());
        zip.add_directory("META-INF/");
        zip.start_file("META-INF/MANIFEST.MF");
        zip.write(std::string_view("Manifest-Version: 1.0\r\n"));
        // The file began empty and is written in sequence, so the position equals the bytes
        // written so far. Taken while the writer still exists, it shows afterwards that the
        // destructor added nothing.
        written = static_cast<std::size_t>(::lseek(fd.get(), 0, SEEK_CUR));
    }
    // Neither the entry's end nor a central directory followed.
    EXPECT_EQ(fs::file_size(released), written);
    // Without an end record the parser finds no archive here.
    EXPECT_THROW(central_directory(slurp(released)), std::runtime_error);
}

TEST(ZipWriter, FailuresOfTheDescriptor) {
    // A pipe nobody reads, made non-blocking: writes fail once its buffer is full.
    auto full_pipe = [](int fds[2], bool fill) {
        ASSERT_EQ(pipe(fds), 0);
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        const std::string chunk(4096, 'x');
        // On Linux a non-blocking write of 4096 bytes to a pipe goes in whole or fails, so the
        // loop stops once no further chunk fits. The read end stays open meanwhile: with it
        // closed, writing would raise SIGPIPE instead of giving EAGAIN.
        while (fill && ::write(fds[1], chunk.data(), chunk.size()) > 0) {
        }
    };
    {
        int fds[2];
        full_pipe(fds, true);
        {
            ZipWriter zip(fds[1]);
            // The entry's header is written at once, so start_file is the call that fails. The
            // cause is wrapped in a ZipError here, whereas a failing write further down reports
            // the bare Os text.
            EXPECT_EQ(failure_of([&] { zip.start_file("a"); }),
                      "ZipError { kind: Io, source: Os { code: 11, kind: WouldBlock, message: \"Resource temporarily "
                      "unavailable\" } }");
            // After a failed write the archive must not pass for complete; the wording of this
            // failure is left open.
            EXPECT_NE(failure_of([&] { zip.finish(); }), "(no failure)");
        }
        ::close(fds[0]);
        ::close(fds[1]);
    }
    {
        int fds[2];
        // The pipe is empty this time, so the header fits and the failure moves to the data.
        full_pipe(fds, false);
        ZipWriter zip(fds[1]);
        EXPECT_EQ(failure_of([&] { zip.write(std::string_view("no entry yet")); }),
                  "Custom { kind: Other, error: \"no file entry has been started in the archive\" }");
        zip.start_file("noise.bin");
        // Data that does not compress, more than the pipe holds: the entry's data cannot be written.
        std::string noise(1 << 20, '\0');
        std::uint32_t x = 12345;
        // A linear congruential generator with a fixed start gives the same bytes on each run. The
        // top byte is taken because the low bits of such a generator repeat after short periods
        // and would compress.
        for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
        EXPECT_EQ(failure_of([&] { zip.write(noise); }),
                  "Os { code: 11, kind: WouldBlock, message: \"Resource temporarily unavailable\" }");
        EXPECT_NE(failure_of([&] { zip.finish(); }), "(no failure)");
        ::close(fds[0]);
        ::close(fds[1]);
    }
}

TEST(ZipReader, ReadsEveryMethodOfArchivesFromElsewhere) {
    struct Case {
        const char* archive;
        std::string name, content;
    };
    // Covers stored, Deflate, bzip2, LZMA, xz and Zstandard entries, and a directory, which reads
    // as empty text. Contents are compared in full, so output cut short would show.
    const Case cases[] = {
        {"foreign.zip", "stored.txt", fixture_content("stored.txt")},
        {"foreign.zip", "deflate.txt", fixture_content("deflate.txt")},
        {"foreign.zip", "bzip2.txt", fixture_content("bzip2.txt")},
        {"foreign.zip", "nested/lzma.txt", fixture_content("nested/lzma.txt")},
        {"foreign.zip", "nested/", ""},
        {"methods.zip", "xz.txt", fixture_content("xz.txt")},
        {"methods.zip", "zstd.txt", "zstd.txt: raw block then a run" + std::string(40, '!')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_zip_entry(FIXTURES / c.archive, c.name), c.content);
    }
}

TEST(ZipReader, MissingUnreadableAndUnsupported) {
    TempDir dir;
    put_file(dir.path / "notes.txt", "this is not an archive, only some text that is long enough\n");
    const fs::path absent = dir.path / "absent.jar";
    struct Case {
        fs::path archive;
        std::string name, failure;
    };
    // Names match exactly: "nested" lacks the slash of the stored "nested/", and the case of
    // letters counts. An unsupported entry fails when it is asked for, not when the archive is
    // opened, as methods.zip also holds entries that the test above reads.
    const Case cases[] = {
        {FIXTURES / "foreign.zip", "META-INF/MANIFEST.MF", "ZipError { kind: FileNotFound }"},
        {FIXTURES / "foreign.zip", "nested", "ZipError { kind: FileNotFound }"},
        {FIXTURES / "foreign.zip", "STORED.TXT", "ZipError { kind: FileNotFound }"},
        {absent, "x",
         "Os { code: 2, kind: NotFound, message: \"No such file or directory\", path: \"" + absent.string() + "\" }"},
        {dir.path / "notes.txt", "x", "ZipError { kind: InvalidArchive, message: \"Unrecognized archive format\" }"},
        {FIXTURES / "methods.zip", "imploded.bin",
         "ZipError { kind: UnsupportedArchive, message: \"Unsupported ZIP compression method (6: imploded)\" }"},
        {FIXTURES / "methods.zip", "secret.txt",
         "ZipError { kind: UnsupportedArchive, message: \"encrypted entries are not supported\" }"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failure_of([&] { read_zip_entry(c.archive, c.name); }), c.failure);
    }
}

// A limited read gives up once the entry has given more than the limit, and inflates nothing
// after that: damage further on in the data goes unseen.
TEST(ZipReader, LimitedReadStopsPastTheLimit) {
    TempDir dir;
    const fs::path path = dir.path / "limited.zip";
    const std::string small = sample_text(100000);
    {
        const platform::UniqueFd fd = create_file(path);
        ZipWriter zip(fd.get());
        zip.start_file("small.txt");
        zip.write(small);
        zip.start_file("big.txt");
        // 4 MiB against a limit of 1 MiB below, so a limited read needs about the first quarter.
        zip.write(sample_text(4 << 20));
        zip.finish();
    }
    std::string bytes = slurp(path);
    // The directory keeps the order of writing, so index 1 is big.txt.
    const Header big = central_directory(bytes).at(1);
    // Nine tenths into the compressed data, well behind the part that the limited read has to
    // inflate.
    bytes[data_offset(bytes, big) + big.compressed * 9 / 10] ^= 0x55;
    put_file(path, bytes);
    // Shows that the damage does break a full read; otherwise the nullopt for big.txt below would
    // say nothing about where reading stopped. Calling rfind with position 0 tests for a prefix.
    ASSERT_EQ(failure_of([&] { read_zip_entry(path, "big.txt"); }).rfind("Custom { kind: InvalidData, error: ", 0), 0u);

    struct Case {
        const char* name;
        std::size_t limit;
        std::optional<std::string> content;
    };
    // The limit is inclusive: 100000 bytes pass at 100000 and not at 99999. Going over it gives
    // nullopt instead of a failure.
    const Case cases[] = {
        {"small.txt", small.size(), small},
        {"small.txt", small.size() - 1, std::nullopt},
        {"small.txt", 0, std::nullopt},
        {"big.txt", 1 << 20, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " up to " + std::to_string(c.limit));
        EXPECT_EQ(platform::read_zip_entry_up_to(path, c.name, c.limit), c.content);
    }
    // The limit leaves the other failures as they are.
    EXPECT_EQ(failure_of([&] { platform::read_zip_entry_up_to(path, "absent.txt", 10); }),
              "ZipError { kind: FileNotFound }");
}

TEST(ZipReader, DamagedEntryDataIsAnIoFailure) {
    TempDir dir;
    // A stored entry of an archive from elsewhere: only the CRC can tell.
    {
        std::string bytes = slurp(FIXTURES / "foreign.zip");
        const std::vector<Header> entries = central_directory(bytes);
        // Stops the test if the fixture's order changes, as index 0 would then be another entry.
        ASSERT_EQ(entries[0].name, "stored.txt");
        // Offset 20 lies inside the text, and a flipped bit leaves the length as it was.
        bytes[data_offset(bytes, entries[0]) + 20] ^= 0x01;
        put_file(dir.path / "stored.zip", bytes);
        // Damage to one entry leaves another one readable.
        EXPECT_EQ(read_zip_entry(dir.path / "stored.zip", "deflate.txt"), fixture_content("deflate.txt"));
        const std::string text = failure_of([&] { read_zip_entry(dir.path / "stored.zip", "stored.txt"); });
        EXPECT_EQ(text.rfind("Custom { kind: InvalidData, error: ", 0), 0u) << text;
        EXPECT_NE(text.find("CRC"), std::string::npos) << text;
    }
    // A Deflate entry of this writer's own.
    {
        const fs::path path = dir.path / "own.zip";
        {
            const platform::UniqueFd fd = create_file(path);
            ZipWriter zip(fd.get());
            zip.start_file("data.txt");
            zip.write(sample_text(20000));
            zip.finish();
        }
        std::string bytes = slurp(path);
        const Header h = central_directory(bytes).at(0);
        // In the middle of Deflate data a change may upset the decoder or just the checksum, so
        // this part asks for the kind of failure and not for the word CRC.
        bytes[data_offset(bytes, h) + h.compressed / 2] ^= 0x55;
        put_file(path, bytes);
        const std::string text = failure_of([&] { read_zip_entry(path, "data.txt"); });
        EXPECT_EQ(text.rfind("Custom { kind: InvalidData, error: ", 0), 0u) << text;
    }
}
