// libFuzzer target: plugin-host's config file reader. For any text, a refusal must name a
// line of the text as "PATH:LINE: reason", and that line must be the first one at fault:
// the lines before it pass (the text checks, for a zero byte or an over-long line, which
// look at the whole file before any line is read; otherwise the whole reading), and they
// with it are refused the same way. The text
// written to a file must read back through the file checks exactly as the text checks
// say, and the same text. Memory stays bounded (libFuzzer's -rss_limit_mb).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ConfigFile.h"
#include "Options.h"

#include "FuzzCheck.h"

namespace {

const std::string kPath = "fuzz.conf";

void RemoveFile();

// One file per process, removed when the process ends.
std::string FilePath()
{
    static const std::string path = "/tmp/config-fuzz-" + std::to_string(getpid()) + ".conf";
    static const bool removedAtExit = std::atexit(RemoveFile) == 0;  // after path: runs first
    (void)removedAtExit;
    return path;
}

void RemoveFile()
{
    std::remove(FilePath().c_str());
}

// The line number a refusal names, or 0 when it names none in the PATH:LINE: form.
size_t NamedLine(const std::string& error)
{
    if (error.compare(0, kPath.size() + 1, kPath + ":") != 0) return 0;
    size_t at = kPath.size() + 1, line = 0;
    while (at < error.size() && error[at] >= '0' && error[at] <= '9' && line < 100000000) {
        line = line * 10 + (size_t)(error[at++] - '0');
    }
    if (error.compare(at, 2, ": ") != 0 || at + 2 >= error.size()) return 0;
    return line;
}

// The text up to the end of its n-th line, its newline included.
std::string FirstLines(const std::string& text, size_t n)
{
    size_t end = 0;
    for (size_t line = 0; line < n && end != std::string::npos; ++line) {
        end = text.find('\n', end);
        if (end != std::string::npos) ++end;
    }
    return end == std::string::npos ? text : text.substr(0, end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text((const char*)data, size);
    Options options;
    std::string error;
    if (!ParseConfigText(kPath, text, &options, &error)) {
        size_t lines = 1;
        for (char c : text) lines += c == '\n';
        size_t named = NamedLine(error);
        FUZZ_CHECK(named >= 1 && named <= lines);
        std::string before = FirstLines(text, named - 1), beforeError;
        Options beforeOptions;
        if (!CheckConfigText(kPath, text, &beforeError)) {
            FUZZ_CHECK(CheckConfigText(kPath, before, &beforeError));
        } else {
            FUZZ_CHECK(ParseConfigText(kPath, before, &beforeOptions, &beforeError));
        }
        Options upTo;
        std::string upToError;
        FUZZ_CHECK(!ParseConfigText(kPath, FirstLines(text, named), &upTo, &upToError));
        FUZZ_CHECK(upToError == error);
    }

    // Through a file: the same verdict as the text checks, and the same text.
    FILE* file = std::fopen(FilePath().c_str(), "wb");
    FUZZ_CHECK(file != nullptr);
    FUZZ_CHECK(std::fwrite(text.data(), 1, text.size(), file) == text.size());
    FUZZ_CHECK(std::fclose(file) == 0);
    std::string read, readError, checkError;
    bool readOk = ReadConfigFile(FilePath(), &read, &readError);
    FUZZ_CHECK(readOk == CheckConfigText(FilePath(), text, &checkError));
    if (readOk) {
        FUZZ_CHECK(read == text);
    } else {
        FUZZ_CHECK(readError == checkError);
    }
    return 0;
}
