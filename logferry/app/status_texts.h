// Every text Logferry shows the user, in one place. The texts are the product's own and are
// compared byte for byte by the server's support staff and by the tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace logferry {

// The window.
inline constexpr std::u16string_view kWindowClassName = u"TorvaneLegacyLogUpload";
inline constexpr std::u16string_view kWindowTitle = u"Torvane ログ送信";
inline constexpr std::u16string_view kTextPreparing = u"ログ送信を準備しています。";

// The worker's outcomes.
inline constexpr std::u16string_view kTextNoProgramDirectory =
    u"プログラム配置先を取得できません。";
inline constexpr std::u16string_view kTextIncomplete =
    u"ログ送信が完了していません。次回起動時に再送します。";
inline constexpr std::u16string_view kTextError =
    u"ログ送信中にエラーが発生しました。次回起動時に再送します。";
inline constexpr std::u16string_view kTextComplete = u"ログ送信が完了しました。";

// The sending step's.
inline constexpr std::u16string_view kTextManifestUnreadable =
    u"送信待ちファイルの管理情報を読めません。送信を停止しました。";

// "ログを収集しています。対象 " + N + " 件"
std::u16string collecting_text(std::uint64_t log_count);
// "送信できたログは完了しました。容量超過のログ " + count + " 件は残っています。"
std::u16string oversize_text(std::uint64_t oversize_count);
// "ログを送信しています: " + the package's file name
std::u16string sending_text(std::u16string_view package_file_name);
// "送信に失敗しました。HTTP=" + status + " Windows=" + error + "。次回起動時に再送します。"
std::u16string send_failed_text(std::uint32_t http_status, std::uint32_t windows_error);

}  // namespace logferry
