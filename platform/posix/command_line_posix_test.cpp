#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/command_line.h"

namespace platform {
namespace {

TEST(CommandLineTest, PosixTwinsAnswerHelpAndVersionAndRefuseAnythingElse) {
  const ProgramAbout about{"Prog", "usage: Prog\n", "Prog 1.0\n"};
  struct Case {
    std::vector<std::string> args;
    bool ends;
    int exit_code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{}, false, -7, "", ""},
      {{"--help"}, true, 0, "usage: Prog\n", ""},
      {{"-h"}, true, 0, "usage: Prog\n", ""},
      {{"--version"}, true, 0, "Prog 1.0\n", ""},
      {{"--update"},
       true,
       2,
       "",
       "Prog: takes no arguments but --help or --version (got \"--update\")\n"},
      {{"--help", "extra"},
       true,
       2,
       "",
       "Prog: takes no arguments but --help or --version (got \"--help\")\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    std::ostringstream out;
    std::ostringstream err;
    int exit_code = -7;
    EXPECT_EQ(AnswerCommandLine(c.args, about, out, err, &exit_code), c.ends);
    EXPECT_EQ(exit_code, c.exit_code);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
}

}  // namespace
}  // namespace platform
