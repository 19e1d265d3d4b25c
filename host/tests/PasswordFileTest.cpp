// The MQTT password file: what is taken from it, and every kind of file that is refused,
// with a reason that never holds the password.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "PasswordFile.h"

namespace {

// Gives each test a fresh directory under /tmp and the path of a password file in it, which the
// tests write with a chosen text and mode and pass to ReadPasswordFile. They check the result, the
// password and the exact error text. Afterwards the names the tests may have made are removed.
class PasswordFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp puts the name it chose in place of the X characters.
        char name[] = "/tmp/plugin-host-pw-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        path = dir + "/pw";
    }
    // rmdir takes only an empty directory, so the contents go first. Names a test did not make
    // just fail to be removed. A test that makes a new name must add it here, or the directory
    // stays behind.
    void TearDown() override
    {
        unlink(path.c_str());
        unlink((dir + "/link").c_str());
        rmdir((dir + "/sub").c_str());
        rmdir(dir.c_str());
    }
    void Write(const std::string& text, mode_t mode)
    {
        FILE* file = fopen(path.c_str(), "w");
        // Written by length, since one case holds a zero byte, where fputs would stop.
        fwrite(text.data(), 1, text.size(), file);
        fclose(file);
        // Sets the mode exactly: the one fopen gives a new file is narrowed by the umask, and an
        // existing file keeps its old one.
        chmod(path.c_str(), mode);
    }
    std::string dir, path;
};

TEST_F(PasswordFile, TakesTheFirstLineOfAFileOthersCannotRead)
{
    // The group may read and even write the file (0640, 0660); only the bits for others matter.
    // The line end, "\n" or "\r\n", is taken off, while a trailing space and a '#' belong to the
    // password.
    struct Case {
        const char* text;
        mode_t mode;
        const char* password;
    } cases[] = {
        {"hunter2\n", 0600, "hunter2"},
        {"hunter2", 0400, "hunter2"},
        {"with spaces and # \r\nsecond line\n", 0640, "with spaces and # "},
        {"g:r\n", 0660, "g:r"},
    };
    for (const Case& c : cases) {
        Write(c.text, c.mode);
        std::string password, error;
        EXPECT_TRUE(ReadPasswordFile(path, &password, &error)) << c.text << error;
        EXPECT_EQ(password, c.password);
    }
}

TEST_F(PasswordFile, RefusesWhatOthersMayReadOrIsNoPlainFileAndNeverShowsThePassword)
{
    // 0602 is refused though others can only write. An empty first line is not skipped in favour
    // of the second. The large file has 5008 bytes and is refused although its first line is
    // sound.
    struct Case {
        const char* name;
        std::string text;
        mode_t mode;
        std::string reason;  // after "--mqtt-password-file: <path>: "
    } cases[] = {
        {"OthersMayRead", "hunter2\n", 0644, "others may read or write it (chmod o-rw <path>)"},
        {"OthersMayWrite", "hunter2\n", 0602, "others may read or write it (chmod o-rw <path>)"},
        {"EmptyFirstLine", "\nhunter2\n", 0600, "its first line is empty"},
        {"EmptyFile", "", 0600, "its first line is empty"},
        {"ZeroByte", std::string("hun\0ter2\n", 9), 0600, "it holds a zero byte"},
        {"Large", "hunter2\n" + std::string(5000, 'x'), 0600, "larger than 4 KiB"},
    };
    for (const Case& c : cases) {
        Write(c.text, c.mode);
        // A refused file must leave the caller's password as it was, which this value shows.
        std::string password = "untouched", error;
        EXPECT_FALSE(ReadPasswordFile(path, &password, &error)) << c.name;
        std::string reason = c.reason;
        // The directory is new for each test, so the table holds "<path>", six characters, and the
        // real path is put in here.
        size_t at = reason.find("<path>");
        if (at != std::string::npos) reason.replace(at, 6, path);
        EXPECT_EQ(error, "--mqtt-password-file: " + path + ": " + reason) << c.name;
        EXPECT_EQ(error.find("hunter2"), std::string::npos) << c.name;
        EXPECT_EQ(password, "untouched") << c.name;
    }
}

TEST_F(PasswordFile, JudgesALinkByItsTargetAndRefusesADirectoryAndAMissingFile)
{
    Write("hunter2\n", 0600);
    std::string link = dir + "/link", sub = dir + "/sub", password, error;
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    EXPECT_TRUE(ReadPasswordFile(link, &password, &error)) << error;
    EXPECT_EQ(password, "hunter2");
    // The mode is changed on the target, yet the refusal comes through the link and names the
    // link, the path that was asked for.
    chmod(path.c_str(), 0604);
    EXPECT_FALSE(ReadPasswordFile(link, &password, &error));
    EXPECT_EQ(error, "--mqtt-password-file: " + link +
                         ": others may read or write it (chmod o-rw " + link + ")");
    // With mode 0700 others have no access, so the refusal can only come from its being a
    // directory.
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    EXPECT_FALSE(ReadPasswordFile(sub, &password, &error));
    EXPECT_EQ(error, "--mqtt-password-file: " + sub + ": not a regular file");
    EXPECT_FALSE(ReadPasswordFile(dir + "/none", &password, &error));
    EXPECT_EQ(error,
              "--mqtt-password-file: cannot open " + dir + "/none: No such file or directory");
}

}  // namespace
