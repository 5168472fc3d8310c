/*
 * Checks the exact bytes that the user interface writes to stderr. CaptureStderr points the
 * descriptor itself at a temporary file while the calls run, so writes that bypass stdio are
 * caught too. It then puts the old stderr back and returns the text.
 */
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "platform/user_interface.h"

namespace platform {
namespace {

// Runs `show` with stderr sent to a temporary file and returns what was written.
template <typename Show>
std::string CaptureStderr(Show show) {
  std::FILE* file = std::tmpfile();
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(file), STDERR_FILENO);
  show();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string text;
  // The duplicated descriptor shares this file's offset, which stands after the written text, so
  // reading must start over.
  std::rewind(file);
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file))
    text.push_back(static_cast<char>(c));
  std::fclose(file);
  return text;
}

TEST(UserInterfaceTest, MessageIsOneUtf8LineOnStderr) {
  const std::u16string caption = u"\u65E7Torvane";
  std::u16string text = u"\u66F4\u65B0\r\nfailed\t";
  text.push_back(static_cast<char16_t>(0xD800));  // unpaired surrogate
  text += u"\U0001F40E";
  const std::string written =
      CaptureStderr([&] { SystemUserInterface().ShowErrorMessage(caption, text); });
  // CR and LF become one space each, the tab another, and the unpaired surrogate U+FFFD (EF BF
  // BD), while U+1F40E stays whole as four bytes.
  EXPECT_EQ(written,
            "\xE6\x97\xA7Torvane: \xE6\x9B\xB4\xE6\x96\xB0  failed \xEF\xBF\xBD\xF0\x9F\x90\x8E\n");
}

TEST(UserInterfaceTest, DetailIsOneMoreLineAfterTheMessage) {
  const std::string written = CaptureStderr([] {
    SystemUserInterface().ShowErrorMessage(u"caption", u"text");
    SystemUserInterface().ShowErrorDetail("settings file /p/B.settings: line 2:\tbad\r\nkey");
  });
  EXPECT_EQ(written, "caption: text\nsettings file /p/B.settings: line 2: bad  key\n");

  EXPECT_EQ(CaptureStderr([] {
              SystemUserInterface().ShowTerminalOnlyFailure(u"caption", u"text", "the\nreason");
            }),
            "caption: text\nthe reason\n");
}

}  // namespace
}  // namespace platform
