// A status window that records what the worker showed and posted, for tests of worker logic.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/status_window.h"

namespace platform::testing {

class RecordingStatusWindow final : public StatusWindow {
 public:
  std::vector<std::u16string> texts;  // every ShowText, in order
  std::vector<bool> finished;         // every PostFinished, in order
  std::vector<std::string> details;   // every ShowDetail, in order
  std::function<void()> on_show;      // called after each recorded text, when set

  void ShowText(std::u16string_view text) override {
    texts.emplace_back(text);
    if (on_show) on_show();
  }
  void PostFinished(bool success) override { finished.push_back(success); }
  void ShowDetail(std::string_view reason) override { details.emplace_back(reason); }

  // The last text shown; empty when none was.
  [[nodiscard]] std::u16string last_text() const { return texts.empty() ? u"" : texts.back(); }
};

}  // namespace platform::testing
