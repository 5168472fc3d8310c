// Contract of the Windows registry reader: the system's version key, and a scratch key with values
// of every kind the reader must tell apart, written differently into the two registry views.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/registry.h"
#include "platform/text.h"
#include "platform/win32/error_win32.h"

namespace platform {
namespace {

// HKLM\SOFTWARE\TorvaneRegistryTest-<process id> in the 64-bit and in the 32-bit view (on 32-bit
// Windows the two are one key), removed again at the end. Writing HKLM needs an administrator;
// Wine's prefix gives every program that right.
class ScratchKey {
 public:
  ScratchKey()
      : path_(u"SOFTWARE\\TorvaneRegistryTest-" +
              internal::FromWide(std::to_wstring(GetCurrentProcessId()))) {
    for (const REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
      HKEY key = nullptr;
      if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, internal::Wide(path_).c_str(), 0, nullptr, 0,
                          KEY_SET_VALUE | view, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return;
      }
      RegCloseKey(key);
    }
    created_ = true;
  }
  ~ScratchKey() {
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, internal::Wide(path_).c_str(), KEY_WOW64_32KEY, 0);
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, internal::Wide(path_).c_str(), KEY_WOW64_64KEY, 0);
  }
  ScratchKey(const ScratchKey&) = delete;
  ScratchKey& operator=(const ScratchKey&) = delete;

  [[nodiscard]] bool created() const { return created_; }
  [[nodiscard]] const std::u16string& path() const { return path_; }

  // Writes `data` as the value `name` of the key in `view`.
  void Set(REGSAM view, const wchar_t* name, DWORD type, const void* data, std::size_t bytes) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, internal::Wide(path_).c_str(), 0,
                            KEY_SET_VALUE | view, &key),
              ERROR_SUCCESS);
    const LSTATUS set = RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data),
                                       static_cast<DWORD>(bytes));
    RegCloseKey(key);
    ASSERT_EQ(set, ERROR_SUCCESS);
  }

 private:
  std::u16string path_;
  bool created_ = false;
};

void SetString(ScratchKey& key, REGSAM view, const wchar_t* name, std::wstring_view text,
               bool terminated = true) {
  std::wstring data(text);
  const std::size_t bytes = (data.size() + (terminated ? 1 : 0)) * sizeof(wchar_t);
  key.Set(view, name, REG_SZ, data.c_str(), bytes);
}

void SetDword(ScratchKey& key, REGSAM view, const wchar_t* name, DWORD number) {
  key.Set(view, name, REG_DWORD, &number, sizeof number);
}

TEST(RegistryWin32Test, ReadsStringsAndNumbersOfTheScratchKeyFromThe64BitView) {
  ScratchKey key;
  if (!key.created()) GTEST_SKIP() << "HKLM is not writable here (needs an administrator)";
  // The 32-bit view holds other data under the same names: the reader must not see it. The 64-bit
  // view is written last, so that on 32-bit Windows, where both are one key, its data remain.
  for (const REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    const bool native = view == KEY_WOW64_64KEY;
    SetString(key, view, L"Text", native ? L"Windows 10 Pro" : L"32-bit copy");
    SetDword(key, view, L"Number", native ? 19045u : 32u);
  }
  SetString(key, KEY_WOW64_64KEY, L"Embedded", std::wstring_view(L"ab\0cd", 5));
  SetString(key, KEY_WOW64_64KEY, L"Unterminated", L"abc", /*terminated=*/false);
  const std::uint32_t four = 4;
  key.Set(KEY_WOW64_64KEY, L"Binary4", REG_BINARY, &four, sizeof four);

  struct StringCase {
    const char16_t* value;
    std::size_t buffer_bytes;
    std::uint32_t error;  // 0 for success
    std::u16string text;
  };
  const StringCase strings[] = {
      {u"Text", 1024, 0, u"Windows 10 Pro"},
      {u"tEXT", 1024, 0, u"Windows 10 Pro"},  // names without regard to case
      {u"Text", 30, 0, u"Windows 10 Pro"},    // 14 characters and the terminator fit exactly
      {u"Text", 29, kErrorMoreData, u""},
      {u"Text", 0, kErrorMoreData, u""},
      {u"Embedded", 1024, 0, u"ab"},         // the text ends at its first terminator
      {u"Unterminated", 8, 0, u"abc"},       // the terminator is added
      {u"Unterminated", 6, kErrorMoreData, u""},  // ... and needs its room
      {u"Number", 1024, kErrorUnsupportedType, u""},
      {u"Binary4", 1024, kErrorUnsupportedType, u""},
      {u"Missing", 1024, kErrorFileNotFound, u""},
  };
  Registry& registry = SystemRegistry();
  for (const StringCase& c : strings) {
    SCOPED_TRACE(::testing::Message() << Utf16ToUtf8(c.value).value_or("?") << " in "
                                      << c.buffer_bytes << " bytes");
    std::u16string value = u"unchanged";
    Error error;
    const bool read = registry.ReadLocalMachineString(key.path(), c.value, c.buffer_bytes, &value,
                                                      &error);
    EXPECT_EQ(read, c.error == 0);
    EXPECT_EQ(error.code, c.error) << error.text;
    EXPECT_EQ(value, c.error == 0 ? c.text : u"unchanged");
  }

  struct DwordCase {
    const char16_t* value;
    std::uint32_t error;
    std::uint32_t number;  // the result; 7 (the preset) on failure
  };
  const DwordCase dwords[] = {
      {u"Number", 0, 19045},
      {u"Text", kErrorUnsupportedType, 7},
      {u"Binary4", kErrorUnsupportedType, 7},  // four bytes, yet not a REG_DWORD
      {u"Missing", kErrorFileNotFound, 7},
  };
  for (const DwordCase& c : dwords) {
    SCOPED_TRACE(Utf16ToUtf8(c.value).value_or("?"));
    std::uint32_t number = 7;
    Error error;
    EXPECT_EQ(registry.ReadLocalMachineDword(key.path(), c.value, &number, &error), c.error == 0);
    EXPECT_EQ(error.code, c.error) << error.text;
    EXPECT_EQ(number, c.number);
  }
}

TEST(RegistryWin32Test, MissingKeysAndNamesWithANulFailAsNotFound) {
  ScratchKey key;
  if (!key.created()) GTEST_SKIP() << "HKLM is not writable here (needs an administrator)";
  SetString(key, KEY_WOW64_64KEY, L"Text", L"present");
  const std::u16string with_nul(u"Text\0x", 6);  // cut at the NUL it would name "Text"
  struct Case {
    std::u16string key_path;
    std::u16string value;
  };
  const Case cases[] = {
      {key.path() + u"\\Absent", u"Text"},
      {u"SOFTWARE\\TorvaneRegistryTest-absent", u"Text"},
      {key.path(), with_nul},
      {key.path() + std::u16string(1, u'\0') + u"x", u"Text"},
  };
  Registry& registry = SystemRegistry();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key_path.size());
    std::u16string text;
    std::uint32_t number = 0;
    Error error;
    EXPECT_FALSE(registry.ReadLocalMachineString(c.key_path, c.value, 1024, &text, &error));
    EXPECT_EQ(error.code, kErrorFileNotFound);
    error = Error();
    EXPECT_FALSE(registry.ReadLocalMachineDword(c.key_path, c.value, &number, &error));
    EXPECT_EQ(error.code, kErrorFileNotFound);
  }
}

TEST(RegistryWin32Test, TheVersionKeyNamesTheSystem) {
  Registry& registry = SystemRegistry();
  std::u16string name;
  std::u16string build;
  Error error;
  ASSERT_TRUE(registry.ReadLocalMachineString(kWindowsVersionKey, u"ProductName", 1024, &name,
                                              &error))
      << error.text;
  EXPECT_NE(name.find(u"Windows"), std::u16string::npos);
  ASSERT_TRUE(registry.ReadLocalMachineString(kWindowsVersionKey, u"CurrentBuildNumber", 1024,
                                              &build, &error))
      << error.text;
  ASSERT_FALSE(build.empty());
  for (const char16_t c : build) EXPECT_TRUE(c >= u'0' && c <= u'9') << build.size();
}

}  // namespace
}  // namespace platform
