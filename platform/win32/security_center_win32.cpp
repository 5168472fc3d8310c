// The Windows Security Center product list through its COM interfaces. MinGW ships no header for
// them, so the two interfaces and their identifiers are declared here as the system's type library
// defines them. Every HRESULT is handed back unchanged as an unsigned value: where Security Center
// is missing (Windows Server, Wine) CoCreateInstance gives REGDB_E_CLASSNOTREG, which is
// kComClassNotRegistered.
#include <windows.h>
#include <oleauto.h>

#include "platform/security_center.h"
#include "platform/win32/error_win32.h"

namespace platform {
namespace internal {

// The interfaces are not in the anonymous namespace on purpose: the objects come from outside
// this file, and for a type local to the file the compiler may take the pure declarations below
// as the only overriders there are and turn every call into a call of a pure virtual function.

// IWscProduct {8C38232E-3A45-4A27-92B0-1A16A975F669}: a dual interface, so its own methods follow
// the three of IUnknown and the four of IDispatch in the table. Only the first two are called;
// the rest are declared so that the table is the system's. The methods use the COM calling
// convention (__stdcall on x86), which STDMETHODCALLTYPE gives.
struct IWscProduct : public IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_ProductName(BSTR* name) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ProductState(INT* state) = 0;  // WSC_SECURITY_PRODUCT_STATE
  virtual HRESULT STDMETHODCALLTYPE get_SignatureStatus(INT* status) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RemediationPath(BSTR* path) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ProductStateTimestamp(BSTR* timestamp) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ProductGuid(BSTR* guid) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ProductIsDefault(BOOL* is_default) = 0;
};

// IWSCProductList, also dual.
struct IWSCProductList : public IDispatch {
  virtual HRESULT STDMETHODCALLTYPE Initialize(ULONG provider) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Count(LONG* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Item(ULONG index, IWscProduct** product) = 0;
};

}  // namespace internal

namespace {

using internal::IWscProduct;
using internal::IWSCProductList;

static_assert(static_cast<std::uint32_t>(S_OK) == kComOk);
static_assert(static_cast<std::uint32_t>(S_FALSE) == kComFalse);
static_assert(static_cast<std::uint32_t>(E_FAIL) == kComFail);
static_assert(static_cast<std::uint32_t>(RPC_E_CHANGED_MODE) == kComChangedMode);
static_assert(static_cast<std::uint32_t>(REGDB_E_CLASSNOTREG) == kComClassNotRegistered);

// CLSID_WSCProductList {17072F7B-9ABE-4A74-A261-1EB76B55107A}.
constexpr CLSID kClsidWscProductList = {
    0x17072F7B, 0x9ABE, 0x4A74, {0xA2, 0x61, 0x1E, 0xB7, 0x6B, 0x55, 0x10, 0x7A}};
// IID_IWSCProductList {722A338C-6E8E-4E72-AC27-1417FB0C81C2}.
constexpr IID kIidWscProductList = {
    0x722A338C, 0x6E8E, 0x4E72, {0xAC, 0x27, 0x14, 0x17, 0xFB, 0x0C, 0x81, 0xC2}};

std::uint32_t Result(HRESULT result) { return static_cast<std::uint32_t>(result); }

// Owns one reference of a product and gives it back on destruction.
class Win32SecurityProduct final : public SecurityProduct {
 public:
  explicit Win32SecurityProduct(IWscProduct* product) : product_(product) {}
  ~Win32SecurityProduct() override { product_->Release(); }
  Win32SecurityProduct(const Win32SecurityProduct&) = delete;
  Win32SecurityProduct& operator=(const Win32SecurityProduct&) = delete;

  std::uint32_t GetProductName(std::u16string* name) override {
    BSTR text = nullptr;
    const HRESULT result = product_->get_ProductName(&text);
    if (SUCCEEDED(result)) {
      // A BSTR carries its length; a null one is the empty string.
      *name = text == nullptr ? std::u16string()
                              : internal::FromWide(std::wstring_view(text, SysStringLen(text)));
    }
    SysFreeString(text);  // no-op for null
    return Result(result);
  }

  std::uint32_t GetProductState(std::int32_t* state) override {
    INT value = 0;
    const HRESULT result = product_->get_ProductState(&value);
    if (SUCCEEDED(result)) *state = value;
    return Result(result);
  }

 private:
  IWscProduct* product_;
};

// Owns one reference of the list and gives it back on destruction.
class Win32SecurityProductList final : public SecurityProductList {
 public:
  explicit Win32SecurityProductList(IWSCProductList* list) : list_(list) {}
  ~Win32SecurityProductList() override { list_->Release(); }
  Win32SecurityProductList(const Win32SecurityProductList&) = delete;
  Win32SecurityProductList& operator=(const Win32SecurityProductList&) = delete;

  std::uint32_t Initialize(std::uint32_t provider) override {
    return Result(list_->Initialize(provider));
  }

  std::uint32_t GetCount(std::int32_t* count) override {
    LONG value = 0;
    const HRESULT result = list_->get_Count(&value);
    if (SUCCEEDED(result)) *count = value;
    return Result(result);
  }

  // A success without a product would leave the caller nothing to call: it is E_POINTER.
  std::uint32_t GetItem(std::uint32_t index, std::unique_ptr<SecurityProduct>* product) override {
    IWscProduct* item = nullptr;
    const HRESULT result = list_->get_Item(index, &item);
    if (FAILED(result)) return Result(result);  // a failing call hands out no reference
    if (item == nullptr) return Result(E_POINTER);
    *product = std::make_unique<Win32SecurityProduct>(item);
    return Result(result);
  }

 private:
  IWSCProductList* list_;
};

class Win32SecurityCenter final : public SecurityCenter {
 public:
  std::uint32_t InitializeCom() override {
    return Result(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  }

  void UninitializeCom() override { CoUninitialize(); }

  // A success without an object is E_POINTER, as in GetItem.
  std::uint32_t CreateProductList(std::unique_ptr<SecurityProductList>* list) override {
    void* created = nullptr;
    const HRESULT result = CoCreateInstance(kClsidWscProductList, nullptr, CLSCTX_INPROC_SERVER,
                                            kIidWscProductList, &created);
    if (FAILED(result)) return Result(result);
    if (created == nullptr) return Result(E_POINTER);
    *list = std::make_unique<Win32SecurityProductList>(static_cast<IWSCProductList*>(created));
    return Result(result);
  }
};

}  // namespace

SecurityCenter& SystemSecurityCenter() {
  static Win32SecurityCenter center;
  return center;
}

}  // namespace platform
