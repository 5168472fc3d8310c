#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/settings.h"
#include "platform/testing/temp_folder.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Where the extra CA file is used, one that cannot be read is the settings file's error, named
// with its line, instead of a TLS failure at every request.
TEST(SettingsPosixTest, ExtraCaFileMustBeReadable) {
  const testing::TempFolder temp;
  const fs::path& dir = temp.path();
  std::ofstream(dir / "ca.pem") << "-----BEGIN CERTIFICATE-----\n";
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "ca.pem", dir / "link.pem");
  ASSERT_EQ(::mkfifo((dir / "fifo.pem").c_str(), 0600), 0);
  struct Case {
    const char* name;
    const char* expected;  // empty: accepted
  };
  const Case cases[] = {
      {"ca.pem", ""},
      {"link.pem", ""},
      {"missing.pem", "No such file or directory"},
      {"folder", "is a folder"},
      {"fifo.pem", "is not a regular file"},
  };
  const fs::path exe = dir / "First.exe";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir / "First.settings")
        << "server_port=9443\nextra_ca_file=" << (dir / c.name).string() << "\n";
    ProgramSettings settings;
    Error error;
    const bool loaded = LoadProgramSettings(SystemFileSystem(), exe, &settings, &error);
    if (*c.expected == '\0') {
      EXPECT_TRUE(loaded) << error.text;
      EXPECT_EQ(settings.extra_ca_file, dir / c.name);
      continue;
    }
    EXPECT_FALSE(loaded);
    EXPECT_EQ(error.text, (dir / "First.settings").string() + ": line 2: extra_ca_file " +
                              (dir / c.name).string() + ": " + c.expected);
    EXPECT_EQ(error.code, kErrorInvalidData);
    EXPECT_EQ(settings.server_port, DefaultProgramSettings().server_port);
  }
}

}  // namespace
}  // namespace platform
