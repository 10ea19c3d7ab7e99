/*
 * Pins down, character for character, how failures are rendered as text and how JSON is written
 * out. Some tests provoke a real failure in a temporary folder and catch its text with failure_of;
 * others call a from_* builder and look at the message it returns. Whole strings are compared, so
 * a change to field order, quoting, escaping or cutting shows up here.
 */
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "errors.hpp"
#include "platform/fs.hpp"
#include "platform/json_text.hpp"
#include "test_support.hpp"

using namespace vandrel;
namespace fs = std::filesystem;
using vandrel::testing::failure_of;
using vandrel::testing::TempDir;

namespace {

TEST(ErrorText, MissingFileNamesNumberKindMessageAndPath) {
    TempDir dir;
    auto text = failure_of([&] { platform::read_file(dir.path / "absent.json"); });
    EXPECT_EQ(text, "Os { code: 2, kind: NotFound, message: \"No such file or directory\", path: \"" +
                        (dir.path / "absent.json").string() + "\" }");
}

TEST(ErrorText, PermissionDenied) {
    TempDir dir;
    fs::create_directory(dir.path / "locked");
    fs::permissions(dir.path / "locked", fs::perms::none);
    // Nothing can be looked up or created below a folder without permission bits, so the write
    // fails with EACCES, 13. The text must name the target itself.
    const fs::path target = dir.path / "locked" / "f";
    // Root passes every permission check; for this thread's file access it becomes somebody else.
    const bool as_root = geteuid() == 0;
    // setfsuid changes the identity for file access only; the effective user stays root, which is
    // what allows the switch back to 0 afterwards.
    if (as_root) setfsuid(65534);
    std::string text = failure_of([&] { platform::write_file_atomic(target, "x"); });
    if (as_root) setfsuid(0);
    EXPECT_EQ(text, "Os { code: 13, kind: PermissionDenied, message: \"Permission denied\", path: \"" +
                        target.string() + "\" }");
}

TEST(ErrorText, FolderWhereAFileIsExpected) {
    TempDir dir;
    fs::create_directory(dir.path / "d");
    auto text = failure_of([&] { platform::write_file_atomic(dir.path / "d", "x"); });
    EXPECT_EQ(text, "Os { code: 21, kind: IsADirectory, message: \"Is a directory\", path: \"" +
                        (dir.path / "d").string() + "\" }");
}

TEST(ErrorText, InnerTextsAreQuotedWithEscapes) {
    EXPECT_EQ(from_io_error("Other", "a \"b\"\\c\nd\te\x01").message,
              "Custom { kind: Other, error: \"a \\\"b\\\"\\\\c\\nd\\te\\u{1}\" }");
    EXPECT_EQ(from_http_error(HttpFailureKind::Decode, "https://h/x", "expected value at line 1 column 1").message,
              "HttpError { kind: Decode, url: \"https://h/x\", source: \"expected value at line 1 column 1\" }");
    // Without a URL the whole url field is dropped, not shown empty.
    EXPECT_EQ(from_http_error(HttpFailureKind::Request, std::nullopt, "Couldn't connect").message,
              "HttpError { kind: Request, source: \"Couldn't connect\" }");
    EXPECT_EQ(from_json_error("unexpected end of input", 3, 7).message,
              "JsonError { message: \"unexpected end of input\", line: 3, column: 7 }");
    EXPECT_EQ(from_zip_error(ZipFailureKind::FileNotFound).message, "ZipError { kind: FileNotFound }");
    // The source is an already rendered text and goes in unquoted; no path was given, so its Os
    // part has none.
    EXPECT_EQ(from_zip_error(ZipFailureKind::Io, render_io_error(ENOSPC)).message,
              "ZipError { kind: Io, source: Os { code: 28, kind: StorageFull, message: \"No space left on device\" } }");
    EXPECT_EQ(from_io_error("InvalidData", "stream did not contain valid UTF-8").message,
              "Custom { kind: InvalidData, error: \"stream did not contain valid UTF-8\" }");
}

TEST(ErrorText, ValuesFromOutsideAreCutWhilePathsAndNestedRenderingsStayWhole) {
    // 10 characters of prefix and 300 of 'u' make 310; the expected text keeps 200 of them, 10 +
    // 190, and then an ellipsis.
    const std::string long_url = "https://h/" + std::string(300, 'u');
    // The cause is longer than 200 characters too, but its inner value was cut already, so it must
    // come through whole with only its quotes escaped.
    const std::string cause = "invalid type: string \"" + std::string(200, 'x') + "\u2026\", expected u32 at line 1 column 9";
    const std::string text = from_http_error(HttpFailureKind::Decode, long_url, cause).message;
    EXPECT_EQ(text, "HttpError { kind: Decode, url: \"https://h/" + std::string(190, 'u') +
                        "\u2026\", source: \"invalid type: string \\\"" + std::string(200, 'x') +
                        "\u2026\\\", expected u32 at line 1 column 9\" }");
    // A byte that is not UTF-8 is shown as \xff, so the text stays printable and the path can
    // still be recognised.
    EXPECT_EQ(from_io_error(ENOENT, fs::path("/srv/a\nb\xff")).message,
              "Os { code: 2, kind: NotFound, message: \"No such file or directory\", path: \"/srv/a\\nb\\xff\" }");
    // A long path of our own is shown to its last character, so the user sees which file failed.
    const std::string long_path = "/srv/" + std::string(250, 'p') + "/\x01" + std::string(50, 'q') + ".jar";
    EXPECT_EQ(from_io_error(ENOSPC, fs::path(long_path)).message,
              "Os { code: 28, kind: StorageFull, message: \"No space left on device\", path: \"/srv/" +
                  std::string(250, 'p') + "/\\u{1}" + std::string(50, 'q') + ".jar\" }");
}

TEST(ErrorText, JsonWriterFailure) {
    // Neither byte can occur in UTF-8, so the JSON library throws while writing, and the failure
    // must arrive as a JsonError.
    nlohmann::ordered_json bad = std::string("\xff\xfe");
    auto text = failure_of([&] { platform::to_compact_json(bad); });
    // rfind from position 0 can match only at the start, which makes this a prefix check; the rest
    // of the library's wording is left open.
    EXPECT_EQ(text.rfind("JsonError { message: \"[json.exception.type_error.316] invalid UTF-8 byte", 0), 0u) << text;
}

TEST(JsonText, CompactAndPrettyForms) {
    // ordered_json keeps the keys as they were read, so "b" stays ahead of "a" in both forms.
    auto doc = nlohmann::ordered_json::parse(R"({"b": [1, -2, {"x": "a b\nc\"\\"}], "a": {}, "c": [], "d": 1.5, "é": "ü\u0001"})");
    EXPECT_EQ(platform::to_compact_json(doc),
              "{\"b\":[1,-2,{\"x\":\"a b\\nc\\\"\\\\\"}],\"a\":{},\"c\":[],\"d\":1.5,\"é\":\"ü\\u0001\"}");
    // Empty objects and arrays stay on one line even in the indented form.
    EXPECT_EQ(platform::to_pretty_json(doc),
              "{\n  \"b\": [\n    1,\n    -2,\n    {\n      \"x\": \"a b\\nc\\\"\\\\\"\n    }\n  ],\n  \"a\": {},\n"
              "  \"c\": [],\n  \"d\": 1.5,\n  \"é\": \"ü\\u0001\"\n}");
}

}  // namespace
