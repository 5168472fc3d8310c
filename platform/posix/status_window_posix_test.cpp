/*
 * Runs the real RunStatusWindow and checks what a caller of the program would see: the bytes on
 * stdout and the exit code. The first tests point the stdout descriptor at a temporary file during
 * the run and restore it afterwards. The pipe test works in a forked child, so that losing stdout
 * or dying from a signal strikes the child alone, and the parent judges the result by its wait
 * status.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "platform/status_window.h"

namespace platform {
namespace {

struct WindowRun {
  int exit_code = -1;
  std::string out;
};

// Runs the window with `worker`, stdout sent to a temporary file.
template <typename Worker>
WindowRun RunCapturingStdout(Worker worker) {
  std::FILE* file = std::tmpfile();
  // Text still in the stdio buffer could otherwise be flushed after the switch and land in the
  // captured output.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(::fileno(file), STDOUT_FILENO);
  std::atomic<bool> busy{true};
  WindowRun run;
  run.exit_code = RunStatusWindow({u"Class", u"Title", u"initial"}, busy, worker);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  // The duplicated descriptor shares its file offset with `file`, so the offset stands behind the
  // written text.
  std::rewind(file);
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file))
    run.out.push_back(static_cast<char>(c));
  std::fclose(file);
  return run;
}

TEST(StatusWindowTest, EachTextIsOneLineOnStdoutFromTheWorkerThread) {
  const std::thread::id caller = std::this_thread::get_id();
  bool on_other_thread = false;
  const WindowRun run = RunCapturingStdout([&](StatusWindow& window) {
    on_other_thread = std::this_thread::get_id() != caller;
    window.ShowText(u"\u30ED\u30B0 1");
    window.ShowText(u"two\r\nlines");
    window.PostFinished(true);
  });
  EXPECT_TRUE(on_other_thread);
  // The two katakana take three UTF-8 bytes each. "\r" and "\n" become one space each, hence the
  // two spaces in "two  lines".
  EXPECT_EQ(run.out, "\xE3\x83\xAD\xE3\x82\xB0 1\ntwo  lines\n");
  EXPECT_EQ(run.exit_code, 0);
}

TEST(StatusWindowTest, ExitCodeIsOneUnlessTheWorkerPostedSuccess) {
  EXPECT_EQ(RunCapturingStdout([](StatusWindow& window) { window.PostFinished(false); }).exit_code,
            1);
  EXPECT_EQ(RunCapturingStdout([](StatusWindow&) {}).exit_code, 1) << "no outcome posted";
  EXPECT_EQ(RunCapturingStdout([](StatusWindow& window) {
              window.PostFinished(false);
              window.PostFinished(true);
            }).exit_code,
            1)
      << "the first outcome counts";
}

// A reader that went away loses the texts, never the run: the worker goes on to its end.
TEST(StatusWindowTest, AClosedStdoutPipeDoesNotEndTheRun) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Made after the fork, so the parent holds no read end; once the child closes its own, the
    // pipe has no reader.
    int ends[2];
    // The exit code tells the parent how far the child came: 3 is no pipe, 4 a run without
    // success, 42 a full run. _exit keeps the child from running the test program's own exit
    // handlers.
    if (::pipe(ends) != 0) ::_exit(3);
    ::close(ends[0]);
    ::dup2(ends[1], STDOUT_FILENO);
    std::atomic<bool> busy{true};
    const int code = RunStatusWindow({u"Class", u"Title", u"initial"}, busy,
                                     [](StatusWindow& window) {
                                       window.ShowText(u"nobody reads this");
                                       window.ShowText(u"nor this");
                                       window.PostFinished(true);
                                     });
    ::_exit(code == 0 ? 42 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 42);
}

}  // namespace
}  // namespace platform
