#include "platform/settings.h"

#include <unistd.h>

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

namespace platform {
namespace {

namespace fs = std::filesystem;

// Settings text whose absolute POSIX paths (after "=" or "= ") are made absolute on this
// platform: on Windows they go to the current drive.
std::string Native(std::string text) {
  const std::u8string root = fs::absolute("/").u8string();  // "/" or "C:\\"
  for (const char* key : {"=/", "= /"}) {
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
      // Replaces just the slash, the last character of `key`: for "= /" found at 10 that is
      // position 12. With "/" as root the text stays the same.
      text.replace(at + std::strlen(key) - 1, 1, std::string(root.begin(), root.end()));
    }
  }
  return text;
}

TEST(SettingsTest, ValidTextOverridesOnlyWhatItNames) {
  ProgramSettings settings;
  settings.server_host = "default.invalid";
  settings.server_port = 443;
  std::string reason;
  ASSERT_TRUE(ParseProgramSettings(
      Native("\xEF\xBB\xBF# test server\r\n\r\n  server_host = 127.0.0.1 \r\nserver_port=8443\n"
             "extra_ca_file = /opt/torvane/certs/ca.pem\n"),
      fs::absolute("/opt/torvane"), &settings, &reason))
      << reason;
  EXPECT_EQ(settings.server_host, "127.0.0.1");
  EXPECT_EQ(settings.server_port, 8443);
  EXPECT_EQ(settings.extra_ca_file, fs::absolute("/opt/torvane/certs/ca.pem"));

  ProgramSettings kept = settings;
  ASSERT_TRUE(ParseProgramSettings(Native("server_host=[::1]\nextra_ca_file=/etc/tv/ca.pem"),
                                   fs::absolute("/x"), &kept, &reason));
  EXPECT_EQ(kept.server_host, "[::1]");
  EXPECT_EQ(kept.server_port, 8443);
  EXPECT_EQ(kept.extra_ca_file, fs::absolute("/etc/tv/ca.pem"));
  EXPECT_TRUE(kept.update_keys.empty());

  ASSERT_TRUE(ParseProgramSettings(
      Native("update_keys = RWQBAgMEBQYHCAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f , "
             "RWQJCgsMDQ4PECAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4/\n"),
      fs::absolute("/x"), &kept, &reason))
      << reason;
  EXPECT_EQ(kept.update_keys,
            (std::vector<std::string>{"RWQBAgMEBQYHCAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f",
                                      "RWQJCgsMDQ4PECAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4/"}));
}

TEST(SettingsTest, BadTextIsRejectedWithItsLineAndChangesNothing) {
  struct Case {
    const char* text;
    const char* reason_part;
  };
  const Case cases[] = {
      {"server_host=a\nverify_certificates=0\n", "line 2: unknown key \"verify_certificates\""},
      {"server_host\n", "line 1: expected key = value"},
      {"server_host=a\nserver_host=b\n", "repeated key"},
      {"server_host=\n", "server_host"},
      {"server_host=evil.example/path\n", "server_host"},
      {"server_host=user@host\n", "server_host"},
      {"server_port=0\n", "server_port"},
      {"server_port=65536\n", "server_port"},
      {"server_port=44x\n", "server_port"},
      {"server_port=-1\n", "server_port"},
      {"SERVER_PORT=443\n", "unknown key"},
      // Ordinary users can write the program's TRL and TEMP folders: a CA from there, or from a
      // relative path, would let them choose what the programs trust.
      {"extra_ca_file=ca.pem\n", "extra_ca_file must be an absolute path"},
      {"extra_ca_file=/x/TRL/ca.pem\n", "extra_ca_file"},
      {"extra_ca_file=/x/Temp/sub/ca.pem\n", "extra_ca_file"},
      {"extra_ca_file=/x/certs/../TEMP/ca.pem\n", "extra_ca_file"},
      {"extra_ca_file=/x/./trl\n", "extra_ca_file"},
      // A build that checks signatures cannot be set not to, nor to a key that is no key.
      {"update_keys=\n", "update_keys"},
      {"update_keys=RWQBAgMEBQYHCAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f,\n", "update_keys"},
      {"update_keys=RWQBAgMEBQYHCAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f,"
       "RWQBAgMEBQYHCAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f\n",
       "update_keys"},
      {"update_keys=RUQBAgMEBQYHCAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f\n", "update_keys"},
      {"update_keys=RWQBAgMEBQYHCAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhsc\n", "update_keys"},
      {"update_keys=RWQBAgMEBQYHCAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f,"
       "RWQJCgsMDQ4PECAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4/"
       ",RWQBAgMEBQYHCAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHRAA,"
       "RWQJCgsMDQ4PECAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PTAA,"
       "RWQBAgMEBQYHCAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHRBA\n",
       "update_keys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ProgramSettings settings;
    settings.server_host = "unchanged.invalid";
    std::string reason;
    EXPECT_FALSE(ParseProgramSettings(Native(c.text), fs::absolute("/x"), &settings, &reason));
    EXPECT_NE(reason.find(c.reason_part), std::string::npos) << reason;
    EXPECT_EQ(settings.server_host, "unchanged.invalid");
    EXPECT_EQ(settings.server_port, 443);
  }
}

class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart; removing the folder first clears what an
    // interrupted run with the same id may have left.
    dir_ = fs::temp_directory_path() / ("tv_settings_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SettingsFileTest, FileBesideTheExecutableIsTheOnlySource) {
  const fs::path exe = dir_ / "First.exe";
  EXPECT_EQ(SettingsFilePath(exe), dir_ / "First.settings");
  ProgramSettings settings;
  Error error;

  // No file: the build's defaults.
  ASSERT_TRUE(LoadProgramSettings(SystemFileSystem(), exe, &settings, &error)) << error.text;
  EXPECT_EQ(settings.server_host, DefaultProgramSettings().server_host);
  EXPECT_EQ(settings.server_port, DefaultProgramSettings().server_port);

  EXPECT_TRUE(settings.source_file.empty());

  const std::u8string ca_file = (dir_ / "ca.pem").u8string();
  std::ofstream(dir_ / "ca.pem") << "-----BEGIN CERTIFICATE-----\n";
  std::ofstream(dir_ / "First.settings") << "server_host=localhost\nserver_port=9443\n"
                                            "extra_ca_file="
                                         << std::string(ca_file.begin(), ca_file.end())
                                         << "\n";
  ASSERT_TRUE(LoadProgramSettings(SystemFileSystem(), exe, &settings, &error)) << error.text;
  EXPECT_EQ(settings.server_host, "localhost");
  EXPECT_EQ(settings.server_port, 9443);
  EXPECT_EQ(settings.extra_ca_file, dir_ / "ca.pem");
  EXPECT_EQ(settings.source_file, dir_ / "First.settings");

  // Another program's file in the same folder does not apply.
  ASSERT_TRUE(LoadProgramSettings(SystemFileSystem(), dir_ / "Second.exe", &settings, &error));
  EXPECT_EQ(settings.server_host, DefaultProgramSettings().server_host);

  std::ofstream(dir_ / "First.settings") << "server_port=none\n";
  EXPECT_FALSE(LoadProgramSettings(SystemFileSystem(), exe, &settings, &error));
  EXPECT_NE(error.text.find("First.settings: line 1"), std::string::npos) << error.text;
  EXPECT_EQ(error.code, kErrorInvalidData);
  EXPECT_EQ(settings.server_port, DefaultProgramSettings().server_port);

  fs::remove(dir_ / "First.settings");
  fs::create_directory(dir_ / "First.settings");
  EXPECT_FALSE(LoadProgramSettings(SystemFileSystem(), exe, &settings, &error));
  EXPECT_EQ(error.code, kErrorAccessDenied);

  fs::remove(dir_ / "First.settings");
  std::ofstream(dir_ / "First.settings") << std::string(70000, '#');
  EXPECT_FALSE(LoadProgramSettings(SystemFileSystem(), exe, &settings, &error));
  EXPECT_EQ(error.code, kErrorFileTooLarge);
}

}  // namespace
}  // namespace platform
