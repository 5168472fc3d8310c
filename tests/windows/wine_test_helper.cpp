// The Windows side of the tests that run Windows programs under Wine. One program, one job per
// command line:
//
//   wine_test_helper trust-root PEM
//       Adds the certificate in the PEM file to the machine's trusted root store, as an
//       administrator installs a CA. Exit 0 when it is there.
//   wine_test_helper is-trusted-root PEM
//       Exit 0 when that certificate is in the machine's trusted root store, 1 when it is not.
//   wine_test_helper answer-message-boxes RECORD STOP_FILE
//       Until STOP_FILE exists (at most 10 minutes): every message box that appears is recorded
//       as one UTF-8 line "<caption>|<text>" appended to RECORD; then its OK button is pressed.
//   wine_test_helper close-windows
//       Prints each visible top-level window as a UTF-8 line '"<caption>" says "<text>"' (the
//       text of a message box, else of the window's status line) and asks it to close, as a user
//       clicking its close box. Exit 0 when every such window has gone within 5 seconds.
//   wine_test_helper wait-lock NAME SECONDS
//       Exit 0 as soon as a mutex NAME exists, 1 when none appeared within SECONDS.
//   wine_test_helper watch-window CLASS RECORD wait|close
//       Waits (at most 2 minutes) for a top-level window of CLASS, then until it is gone appends
//       each new text of its status line (its "STATIC" child) to RECORD as a UTF-8 line. With
//       "close" it asks the window to close every 300 ms, as a user clicking its close box, and
//       records "close refused" once when the window was still there after the first request.
//       Exit 0 when the window came and went, 1 otherwise.
#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/text.h"

namespace {

std::u16string U16(const wchar_t* text) {
  return std::u16string(text, text + std::wcslen(text));
}

std::string Utf8(std::wstring_view text) {
  return platform::Utf16ToUtf8(std::u16string(text.begin(), text.end())).value_or("?");
}

// The DER bytes of the first certificate in a PEM file; empty when it holds none.
std::vector<BYTE> CertificateOf(const wchar_t* pem_path) {
  std::ifstream in{std::filesystem::path(pem_path), std::ios::binary};
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  DWORD size = 0;
  if (pem.empty() || !CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()),
                                           CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                                           nullptr)) {
    return {};
  }
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            der.data(), &size, nullptr, nullptr)) {
    return {};
  }
  der.resize(size);
  return der;
}

HCERTSTORE OpenMachineRoot(DWORD flags) {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE | flags,
                       L"Root");
}

int TrustRoot(const wchar_t* pem_path) {
  const std::vector<BYTE> der = CertificateOf(pem_path);
  if (der.empty()) {
    std::fprintf(stderr, "trust-root: no certificate in the file\n");
    return 2;
  }
  HCERTSTORE store = OpenMachineRoot(0);
  if (store == nullptr) {
    std::fprintf(stderr, "trust-root: CertOpenStore failed %lu\n", GetLastError());
    return 3;
  }
  const BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                                      static_cast<DWORD>(der.size()),
                                                      CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  const DWORD code = GetLastError();
  CertCloseStore(store, 0);
  if (!added) {
    std::fprintf(stderr, "trust-root: CertAddEncodedCertificateToStore failed %lu\n", code);
    return 3;
  }
  return 0;
}

int IsTrustedRoot(const wchar_t* pem_path) {
  const std::vector<BYTE> der = CertificateOf(pem_path);
  if (der.empty()) {
    std::fprintf(stderr, "is-trusted-root: no certificate in the file\n");
    return 2;
  }
  HCERTSTORE store = OpenMachineRoot(CERT_STORE_READONLY_FLAG);
  if (store == nullptr) {
    std::fprintf(stderr, "is-trusted-root: CertOpenStore failed %lu\n", GetLastError());
    return 3;
  }
  bool found = false;
  PCCERT_CONTEXT cert = nullptr;
  while (!found && (cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    found = cert->cbCertEncoded == der.size() &&
            std::equal(der.begin(), der.end(), cert->pbCertEncoded);
  }
  if (cert != nullptr) CertFreeCertificateContext(cert);
  CertCloseStore(store, 0);
  if (!found) std::fprintf(stderr, "is-trusted-root: not in the machine's root store\n");
  return found ? 0 : 1;
}

std::wstring Caption(HWND window) {
  wchar_t caption[512] = {};
  GetWindowTextW(window, caption, 512);
  return caption;
}

// A message box's text: the system's message box shows it in the control 0xFFFF. Empty for a
// window without that control.
std::wstring BoxText(HWND window) {
  wchar_t text[2048] = {};
  GetDlgItemTextW(window, 0xFFFF, text, 2048);
  return text;
}

// The message box's caption and text. Its icon is checked by the platform's own test, in the
// process that shows it: another process cannot read a Wine icon.
std::string Describe(HWND box) { return Utf8(Caption(box)) + "|" + Utf8(BoxText(box)); }

int AnswerMessageBoxes(const wchar_t* record, const wchar_t* stop_file) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (std::chrono::steady_clock::now() < end && !std::filesystem::exists(stop_file)) {
    if (HWND box = FindWindowW(L"#32770", nullptr); box != nullptr && IsWindowVisible(box)) {
      {
        std::ofstream out{std::filesystem::path(record), std::ios::app | std::ios::binary};
        out << Describe(box) << "\n";
      }
      // The OK button, as the user would press it.
      SendMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                   reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
      for (int i = 0; i < 500 && IsWindow(box); ++i) Sleep(10);
    }
    Sleep(20);
  }
  return 0;
}

int WaitLock(const wchar_t* name, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  do {
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, name);
    if (mutex != nullptr) {
      CloseHandle(mutex);
      return 0;
    }
    Sleep(5);
  } while (std::chrono::steady_clock::now() < end);
  return 1;
}

// The text of a window's status line (its "STATIC" child); none when it has no such line.
std::optional<std::wstring> StatusText(HWND window) {
  HWND status = FindWindowExW(window, nullptr, L"STATIC", nullptr);
  if (status == nullptr) return std::nullopt;
  wchar_t text[1024] = {};
  GetWindowTextW(status, text, 1024);
  // Read only from a line still there: a window on its way out reads as an empty text.
  if (!IsWindow(status)) return std::nullopt;
  return std::wstring(text);
}

BOOL CALLBACK CollectVisibleWindow(HWND window, LPARAM found) {
  if (IsWindowVisible(window)) reinterpret_cast<std::vector<HWND>*>(found)->push_back(window);
  return TRUE;
}

int CloseWindows() {
  std::vector<HWND> windows;
  EnumWindows(CollectVisibleWindow, reinterpret_cast<LPARAM>(&windows));
  for (HWND window : windows) {
    std::wstring text = BoxText(window);
    if (text.empty()) text = StatusText(window).value_or(L"");
    std::printf("\"%s\" says \"%s\"\n", Utf8(Caption(window)).c_str(), Utf8(text).c_str());
    PostMessageW(window, WM_CLOSE, 0, 0);
  }
  std::fflush(stdout);
  bool open = !windows.empty();
  for (int i = 0; i < 500 && open; ++i) {
    Sleep(10);
    open = std::any_of(windows.begin(), windows.end(), [](HWND w) { return IsWindow(w) != 0; });
  }
  return open ? 1 : 0;
}

int WatchWindow(const wchar_t* window_class, const wchar_t* record, bool close) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  HWND window = nullptr;
  while (window == nullptr && std::chrono::steady_clock::now() < give_up) {
    window = FindWindowW(window_class, nullptr);
    if (window == nullptr) Sleep(10);
  }
  if (window == nullptr) return 1;
  std::ofstream out{std::filesystem::path(record), std::ios::app | std::ios::binary};
  std::wstring last;
  bool asked = false;
  bool refusal_recorded = false;
  auto next_request = std::chrono::steady_clock::now();
  while (IsWindow(window) && std::chrono::steady_clock::now() < give_up) {
    if (const std::optional<std::wstring> text = StatusText(window); text && *text != last) {
      last = *text;
      out << Utf8(last) << "\n" << std::flush;
    }
    if (close && std::chrono::steady_clock::now() >= next_request) {
      if (asked && !refusal_recorded) {
        out << "close refused\n" << std::flush;
        refusal_recorded = true;
      }
      PostMessageW(window, WM_CLOSE, 0, 0);
      asked = true;
      next_request = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    }
    Sleep(10);
  }
  return IsWindow(window) ? 1 : 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::u16string command = argc > 1 ? U16(argv[1]) : u"";
  if (command == u"trust-root" && argc == 3) return TrustRoot(argv[2]);
  if (command == u"is-trusted-root" && argc == 3) return IsTrustedRoot(argv[2]);
  if (command == u"answer-message-boxes" && argc == 4) return AnswerMessageBoxes(argv[2], argv[3]);
  if (command == u"close-windows" && argc == 2) return CloseWindows();
  if (command == u"wait-lock" && argc == 4) return WaitLock(argv[2], _wtoi(argv[3]));
  if (command == u"watch-window" && argc == 5) {
    const std::u16string mode = U16(argv[4]);
    if (mode == u"wait" || mode == u"close") return WatchWindow(argv[2], argv[3], mode == u"close");
  }
  std::fprintf(
      stderr,
      "usage: wine_test_helper trust-root PEM | is-trusted-root PEM"
      " | answer-message-boxes RECORD STOP"
      " | close-windows | wait-lock NAME SECONDS | watch-window CLASS RECORD wait|close\n");
  return 2;
}
