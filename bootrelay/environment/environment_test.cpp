#include "bootrelay/environment/environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "bootrelay/log/log_writer.h"
#include "bootrelay/testing/test_support.h"
#include "platform/testing/fake_graphics_services.h"
#include "platform/testing/fake_process.h"
#include "platform/testing/faulty_file_system.h"
#include "platform/testing/test_platform.h"

namespace bootrelay {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test::TempFolder;

// Breaks chosen calls for one directory: its creation, its writability probe, its attributes.
// Its read-only attribute is the one the test sets (root ignores the real read-only bit).
struct DirectoryFaults {
  DirectoryFaults() {
    using platform::testing::FileCall;
    using platform::testing::FileOp;
    using platform::testing::FileVia;
    files.Before([this](FileCall& call, platform::Error* error) {
      if (call.op == FileOp::kMakeDirectory && call.path == directory && fail_create) {
        return platform::Fail(error, platform::kErrorAccessDenied, "CreateDirectoryW failed (5)");
      }
      if (call.op == FileOp::kOpenFile && call.via == FileVia::kInFolder &&
          call.path == directory / "~check.tmp" && probe_failures != 0) {
        if (probe_failures > 0) --probe_failures;
        return platform::Fail(error, platform::kErrorAccessDenied, "CreateFileW failed (5)");
      }
      if (call.via != FileVia::kFolder || call.path != directory) return true;
      if (call.op == FileOp::kGetInfo && fail_get_info) {
        return platform::Fail(error, platform::kErrorAccessDenied, "GetFileInformationByHandle");
      }
      if (call.op == FileOp::kSetAttributes && fail_set_attributes) {
        return platform::Fail(error, platform::kErrorAccessDenied, "SetFileInformationByHandle");
      }
      return true;
    });
    files.After([this](FileCall& call, bool ok, platform::Error*) {
      if (!ok || call.via != FileVia::kFolder || call.path != directory) return ok;
      if (call.op == FileOp::kGetInfo && read_only) {
        call.info->attributes |= platform::kAttributeReadOnly;
      }
      if (call.op == FileOp::kSetAttributes) {
        read_only = (call.attributes & platform::kAttributeReadOnly) != 0;
        attributes_set.push_back(call.attributes);
      }
      return ok;
    });
  }

  std::filesystem::path directory;
  int probe_failures = 0;  // how many probes fail (-1: all)
  bool fail_create = false;
  bool fail_get_info = false;
  bool read_only = false;
  bool fail_set_attributes = false;
  std::vector<std::uint32_t> attributes_set;
  platform::testing::FaultyFileSystem files;
};

// The padding gives "Version " plus " 1", hence two spaces, then ". 1" and ". 9"; the revision is
// not padded.
TEST(EnvironmentTest, VersionTextRightAlignsTheFirstThreeNumbers) {
  EXPECT_EQ(VersionText(), u"Version  1. 1. 9 [rev:513]");
}

TEST(EnvironmentTest, EnsureWritableDirectoryReturnsItsCodes) {
  struct Case {
    const char* name;
    bool exists;
    int probe_failures;
    bool fail_create;
    bool fail_get_info;
    bool read_only;
    bool fail_set_attributes;
    int expected;
    bool read_only_cleared;
  };
  const std::vector<Case> cases = {
      {"created with its parents", false, 0, false, false, false, false, 0, false},
      {"existing and writable", true, 0, false, false, false, false, 0, false},
      {"read-only but writable keeps its attribute", true, 0, false, false, true, false, 0, false},
      {"cannot be created", false, 0, true, false, false, false, -10, false},
      {"attributes unreadable", true, 1, false, true, false, false, -20, false},
      {"read-only cannot be cleared", true, 1, false, false, true, true, -30, false},
      {"read-only cleared, then writable", true, 1, false, false, true, false, 0, true},
      {"read-only cleared, still not writable", true, -1, false, false, true, false, -40, true},
      {"not writable, not read-only", true, -1, false, false, false, false, -40, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    DirectoryFaults fs;
    fs.directory = folder / "a" / "b" / "TEMP";
    if (c.exists) std::filesystem::create_directories(fs.directory);
    fs.probe_failures = c.probe_failures;
    fs.fail_create = c.fail_create;
    fs.fail_get_info = c.fail_get_info;
    fs.read_only = c.read_only;
    fs.fail_set_attributes = c.fail_set_attributes;

    EXPECT_EQ(EnsureWritableDirectory(fs.files, fs.directory), c.expected);
    if (c.expected == 0) {
      EXPECT_TRUE(std::filesystem::is_directory(fs.directory));
    }
    EXPECT_FALSE(std::filesystem::exists(fs.directory / "~check.tmp"));
    if (c.read_only_cleared) {
      // Only the read-only bit goes; the other attributes are kept.
      ASSERT_EQ(fs.attributes_set.size(), 1u);
      EXPECT_EQ(fs.attributes_set[0] & platform::kAttributeReadOnly, 0u);
      EXPECT_NE(fs.attributes_set[0] & platform::kAttributeDirectory, 0u);
    } else {
      EXPECT_TRUE(fs.attributes_set.empty());
    }
  }
}

// Every user can write TRL and TEMP: what is planted under the probe's name is removed through
// the held folder (a link as the link); what cannot be removed makes the probe take another name,
// and only a folder whose every probe name is taken fails it.
TEST(EnvironmentTest, NothingPlantedUnderTheProbesNamesStopsTheProbeUnlessAllAreTaken) {
  const auto folder_with_a_file = [](const std::filesystem::path& at) {
    std::filesystem::create_directory(at);
    test::WriteFile(at / "inside", "x");
    return true;
  };
  struct Case {
    const char* name;
    std::function<bool(const std::filesystem::path& probe, const std::filesystem::path& victim)>
        plant;  // false: this system cannot make it
    int expected;
    bool planted_stays;
  };
  const Case cases[] = {
      {"a leftover file",
       [](auto& probe, auto&) {
         test::WriteFile(probe, "left");
         return true;
       },
       0, false},
      {"an empty folder",
       [](auto& probe, auto&) { return std::filesystem::create_directory(probe); }, 0, false},
      {"a link to a file elsewhere",
       [](auto& probe, auto& victim) { return platform::testing::MakeLink(victim, probe); }, 0,
       false},
      {"a folder with a file in it", [&](auto& probe, auto&) { return folder_with_a_file(probe); },
       0, true},
      {"such folders under every probe name",
       [&](auto& probe, auto&) {
         folder_with_a_file(probe);
         for (int i = 1; i <= 8; ++i) {
           folder_with_a_file(probe.parent_path() / ("~check." + std::to_string(i) + ".tmp"));
         }
         return true;
       },
       -40, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const std::filesystem::path directory = folder / "TEMP";
    std::filesystem::create_directory(directory);
    test::WriteFile(folder / "victim", "mine");
    if (!c.plant(directory / "~check.tmp", folder / "victim")) continue;  // kNoLinksHere
    const std::set<std::string> planted = platform::testing::FileNamesIn(directory);
    EXPECT_EQ(EnsureWritableDirectory(platform::SystemFileSystem(), directory), c.expected);
    EXPECT_EQ(platform::testing::FileNamesIn(directory),
              c.planted_stays ? planted : std::set<std::string>{});
    EXPECT_EQ(test::ReadFile(folder / "victim"), "mine");
  }
}

// Logferry runs with the user's rights and must write TRL and TEMP, so ordinary users can; where
// they can also write the program folder they could put a link in either's place. The elevated
// process then refuses the directory rather than write wherever the link points.
TEST(EnvironmentTest, ALinkOrAFileInPlaceOfTheLogOrTempDirectoryIsRefused) {
  struct Case {
    const char* name;
    const char* directory;
    const char* link_to;  // in the victims' folder; nullptr: a plain file instead of a link
    std::string event;
  };
  // The fourth number of an event is the step: 6 for TRL, 10 for TEMP. The TEMP rows get to 10
  // because TRL is prepared first and, being absent there, is created normally.
  const std::vector<Case> cases = {
      {"TRL linked to a folder", "TRL", ".", "4,6,2,6,0"},
      {"TRL linked to nothing yet", "TRL", "absent", "4,6,2,6,0"},
      {"TEMP linked to a folder", "TEMP", ".", "4,6,2,10,0"},
      {"TEMP a file", "TEMP", nullptr, "4,6,2,10,0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const std::filesystem::path victims = folder / "victims";
    std::filesystem::create_directory(victims);
    const std::filesystem::path directory = folder / c.directory;
    if (c.link_to != nullptr) {
      if (!platform::testing::MakeLink((victims / c.link_to).lexically_normal(), directory,
                                       /*to_directory=*/true)) {
        continue;  // kNoLinksHere; the file case still runs
      }
    } else {
      test::WriteFile(directory, "file");
    }

    EXPECT_EQ(EnsureWritableDirectory(platform::SystemFileSystem(), directory), -40);
    platform::testing::FakeProcessServices process;
    // Places the program in `folder`, so that the link or file made above stands exactly where
    // ResolveProgramPaths looks for TRL or TEMP.
    process.module_path = folder / "Bootrelay.exe";
    EnvironmentServices services{platform::SystemFileSystem(), process};
    test::LogCapture log;
    ProgramPaths paths;
    EXPECT_FALSE(ResolveProgramPaths(services, &paths));
    const auto events = log.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), c.event);
    EXPECT_TRUE(std::filesystem::is_empty(victims)) << "nothing was made through the link";
  }
}

TEST(EnvironmentTest, ResolveProgramPathsFindsStemAndDirectories) {
  TempFolder folder;
  platform::testing::FakeProcessServices process;
  // Two dots show that just the last extension is dropped: "a.b.exe" gives "a.b".
  process.module_path = folder / "a.b.exe";
  EnvironmentServices services{platform::SystemFileSystem(), process};
  ProgramPaths paths;
  ASSERT_TRUE(ResolveProgramPaths(services, &paths));
  EXPECT_EQ(paths.program_stem, u"a.b");
  EXPECT_EQ(paths.program_directory, folder.path());
  EXPECT_EQ(paths.log_directory, folder / "TRL");
  EXPECT_EQ(paths.temp_directory, folder / "TEMP");
  EXPECT_TRUE(std::filesystem::is_directory(folder / "TRL"));
  EXPECT_TRUE(std::filesystem::is_directory(folder / "TEMP"));
}

TEST(EnvironmentTest, ResolveProgramPathsAtTheRootKeepsTheSeparator) {
  platform::testing::FakeProcessServices process;
  process.module_path = "/Bootrelay.exe";
  DirectoryFaults fs;  // the root refuses new files, so nothing is created there
  fs.directory = "/";
  fs.probe_failures = -1;
  EnvironmentServices services{fs.files, process};
  ProgramPaths paths;
  EXPECT_FALSE(ResolveProgramPaths(services, &paths));
  EXPECT_EQ(paths.program_directory, std::filesystem::path("/"));
  EXPECT_EQ(paths.program_stem, u"Bootrelay");
}

TEST(EnvironmentTest, ResolveProgramPathsFailsAtEachCheckWithItsEventAndReason) {
  struct Case {
    const char* name;
    bool fail_module_path;
    const char* file_name;  // "" for an empty module path
    const char* broken_directory;  // relative to the program folder; "." is the folder itself
    std::string event;
    std::string reason;  // after "the diagnostic log cannot be started"
  };
  const std::string kPathUnreadable = ": the program's own path cannot be read";
  const std::vector<Case> cases = {
      {"module path unreadable", true, "Bootrelay.exe", nullptr, "4,6,2,2,0", kPathUnreadable},
      {"module path empty", false, "", nullptr, "4,6,2,3,0", kPathUnreadable},
      {"stem empty", false, "/", nullptr, "4,6,2,4,0", kPathUnreadable},
      {"program folder not writable", false, "Bootrelay.exe", ".", "4,6,2,5,0",
       ": the program's folder accepts no new files"},
      {"log folder not writable", false, "Bootrelay.exe", "TRL", "4,6,2,6,0",
       " in the TRL folder beside the program"},
      {"temp folder not writable", false, "Bootrelay.exe", "TEMP", "4,6,2,10,0",
       ": the TEMP folder beside the program cannot be used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    platform::testing::FakeProcessServices process;
    process.fail_module_path = c.fail_module_path;
    if (std::string_view(c.file_name) == "/") {
      process.module_path = folder.path() / "";
    } else if (*c.file_name != '\0') {
      process.module_path = folder / c.file_name;
    }
    DirectoryFaults fs;
    if (c.broken_directory != nullptr) {
      fs.directory = std::string_view(c.broken_directory) == "." ? folder.path()
                                                                  : folder / c.broken_directory;
      fs.probe_failures = -1;
    }
    EnvironmentServices services{fs.files, process};
    test::LogCapture log;
    ProgramPaths paths;
    std::string reason;
    EXPECT_FALSE(ResolveProgramPaths(services, &paths, &reason));
    EXPECT_EQ(reason, "the diagnostic log cannot be started" + c.reason);
    const auto events = log.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "2,6,2,1,0");
    EXPECT_EQ(events.back(), c.event);
    if (std::string_view(c.broken_directory ? c.broken_directory : "") == ".") {
      // Nothing is created in a program folder that refuses new files.
      EXPECT_FALSE(std::filesystem::exists(folder / "TRL"));
    }
  }
}

// A graphics service that cannot be made fails the start-up with its own step's event; what was
// made is released at shutdown.
TEST(EnvironmentTest, AGraphicsStepThatFailsIsLoggedAndShutdownStopsTheServices) {
  platform::testing::FakeGraphicsServices graphics;
  graphics.fail_at = platform::GraphicsStep::kDirectWriteFactory;
  TempFolder folder;
  platform::testing::FakeProcessServices process;
  process.module_path = folder / "Bootrelay.exe";
  EnvironmentServices services{platform::SystemFileSystem(), process};
  ASSERT_TRUE(StartEnvironment(services));
  const std::filesystem::path log_file = ProcessLog().path();
  EXPECT_FALSE(InitialiseServices(graphics));
  ShutdownEnvironment();
  EXPECT_EQ(graphics.stops, 1);
  EXPECT_THAT(test::ReadFile(log_file), HasSubstr(",4,6,3,4,0\n"));  // DirectWrite is step 4
}

TEST(EnvironmentTest, StartAndShutdownWriteOneLogBlock) {
  TempFolder folder;
  platform::testing::FakeProcessServices process;
  process.module_path = folder / "Bootrelay.exe";
  EnvironmentServices services{platform::SystemFileSystem(), process};

  ASSERT_TRUE(StartEnvironment(services));
  EXPECT_EQ(ProgramDirectory(), folder.path());
  EXPECT_EQ(TempDirectory(), folder / "TEMP");
  const std::filesystem::path log_file = ProcessLog().path();
  EXPECT_EQ(log_file.parent_path(), folder / "TRL");
  EXPECT_TRUE(log_file.filename().string().starts_with("Bootrelay_"));
  ASSERT_TRUE(InitialiseServices(platform::SystemGraphicsServices()));
  ShutdownEnvironment();
  EXPECT_FALSE(ProcessLog().IsOpen());

  const std::string text = test::ReadFile(log_file);
  EXPECT_TRUE(text.starts_with("# Start Version  1. 1. 9 [rev:513]\n")) << text;
  EXPECT_THAT(text, HasSubstr(",2,6,3,1,0\n"));
  EXPECT_THAT(text, HasSubstr(",2,6,4,1,0\n#\n# - Normal End -------------------\n#\n"));
  // The events before the log opened are dropped.
  EXPECT_THAT(text, ::testing::Not(HasSubstr(",6,1,1,")));
}

}  // namespace
}  // namespace bootrelay
