/*
 * Builds the status texts that carry a number or a file name, as UTF-16; the fixed texts are
 * constants in the header. Numbers have no padding or grouping.
 */
#include "logferry/app/status_texts.h"

#include "platform/text.h"

namespace logferry {
namespace {

// Plain decimal digits.
std::u16string decimal(std::uint64_t value) { return platform::WidenAscii(std::to_string(value)); }

}  // namespace

std::u16string collecting_text(std::uint64_t log_count) {
  return u"ログを収集しています。対象 " + decimal(log_count) + u" 件";
}

std::u16string oversize_text(std::uint64_t oversize_count) {
  return u"送信できたログは完了しました。容量超過のログ " + decimal(oversize_count) +
         u" 件は残っています。";
}

std::u16string sending_text(std::u16string_view package_file_name) {
  return u"ログを送信しています: " + std::u16string(package_file_name);
}

// Both codes are printed even when one is 0: (500, 0) gives HTTP=500 Windows=0.
std::u16string send_failed_text(std::uint32_t http_status, std::uint32_t windows_error) {
  return u"送信に失敗しました。HTTP=" + decimal(http_status) + u" Windows=" +
         decimal(windows_error) + u"。次回起動時に再送します。";
}

}  // namespace logferry
