// Contract of the Windows Security Center wrapper: COM initialisation in each state a thread can be
// in, the product list of the system (none under Wine: the class is not registered there), and a
// stand-in product list registered in this process, through which the calls, their results and the
// release of every reference can be watched.
#include <windows.h>
#include <oleauto.h>
#include <versionhelpers.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/security_center.h"
#include "platform/testing/test_platform.h"
#include "platform/win32/error_win32.h"

namespace platform {
namespace {

// Runs `body` on a thread of its own, so that each case starts with COM not yet initialised.
template <typename Body>
void OnFreshThread(Body body) {
  // The thread gets its own copy of the body, but what the body captured by reference still
  // belongs to the caller. Joining before the return keeps those references valid. A fatal
  // assertion inside the body ends the body alone, so the caller's loop goes on to its next case.
  std::thread thread(body);
  thread.join();
}

TEST(SecurityCenterWin32Test, InitialisesComAndFindsTheSystemsProductListOrNone) {
  // Security Center exists on client Windows only; Wine registers no such class.
  const bool has_security_center = !testing::RunningUnderWine() && !IsWindowsServer();
  // On a system without the class, creation has to report exactly kComClassNotRegistered, and list
  // stays null.
  const std::uint32_t expected_create = has_security_center ? kComOk : kComClassNotRegistered;
  struct Case {
    const char* what;
    DWORD earlier_mode;  // how the thread initialised COM before, or ~0u for not at all
    std::uint32_t initialised;
    std::uint32_t created;  // kComFail: not attempted
  };
  // The second case gives S_FALSE because the thread is already in the same mode. In the third the
  // wrapper asks for an apartment on a multithreaded thread and is refused, so creation is skipped
  // and its kComFail is never compared.
  const Case cases[] = {
      {"fresh thread", ~0u, kComOk, expected_create},
      {"apartment-threaded already", COINIT_APARTMENTTHREADED, kComFalse, expected_create},
      {"multithreaded already", COINIT_MULTITHREADED, kComChangedMode, kComFail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OnFreshThread([&c] {
      if (c.earlier_mode != ~0u) {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, c.earlier_mode)));
      }
      SecurityCenter& center = SystemSecurityCenter();
      const std::uint32_t initialised = center.InitializeCom();
      EXPECT_EQ(initialised, c.initialised);
      // kComFalse counts as success here: that CoInitializeEx call still has to be balanced by one
      // CoUninitialize. A refused mode change adds nothing to balance, so the whole block,
      // UninitializeCom included, is skipped.
      if (ComSucceeded(initialised)) {
        std::unique_ptr<SecurityProductList> list;
        EXPECT_EQ(center.CreateProductList(&list), c.created);
        EXPECT_EQ(list != nullptr, c.created == kComOk);
        if (list != nullptr) {
          ASSERT_EQ(list->Initialize(kSecurityProviderAntivirus), kComOk);
          // The preset is outside the accepted range, so a call that reports success without
          // writing a count fails the check below.
          std::int32_t count = -1;
          ASSERT_EQ(list->GetCount(&count), kComOk);
          EXPECT_GE(count, 0);
          for (std::int32_t index = 0; index < count; ++index) {
            std::unique_ptr<SecurityProduct> product;
            ASSERT_EQ(list->GetItem(static_cast<std::uint32_t>(index), &product), kComOk);
            std::u16string name;
            std::int32_t state = -1;
            EXPECT_EQ(product->GetProductName(&name), kComOk);
            EXPECT_EQ(product->GetProductState(&state), kComOk);
            // The preset -1 fails this bound if the state was never written; accepted states are 0
            // to 3.
            EXPECT_GE(state, 0);
            EXPECT_LE(state, 3);
          }
        }
        // The list has to go before COM is closed, because its destructor calls Release on the COM
        // object. The products are already gone, each at the end of its loop pass.
        list.reset();
        center.UninitializeCom();
      }
      // Balances the earlier initialisation made by this case, after the wrapper's own has been
      // undone.
      if (c.earlier_mode != ~0u) CoUninitialize();
    });
  }
}

// The interfaces as the system declares them, for the stand-in below.
struct IWscProduct : public IDispatch {
  // The wrapper calls through its own declaration of this interface, so what ties the two together
  // is position in the table, not the name. With seven inherited methods ahead, this is the eighth
  // entry; order and signatures must stay equal in both declarations.
  virtual HRESULT STDMETHODCALLTYPE get_ProductName(BSTR* name) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ProductState(INT* state) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_SignatureStatus(INT* status) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RemediationPath(BSTR* path) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ProductStateTimestamp(BSTR* timestamp) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ProductGuid(BSTR* guid) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ProductIsDefault(BOOL* is_default) = 0;
};
struct IWSCProductList : public IDispatch {
  // Here too the order must match the wrapper's declaration: Initialize, get_Count and get_Item
  // are entries eight to ten.
  virtual HRESULT STDMETHODCALLTYPE Initialize(ULONG provider) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Count(LONG* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Item(ULONG index, IWscProduct** product) = 0;
};
// Must equal the identifier the wrapper passes to CoCreateInstance, or the factory registered
// below would not be found.
constexpr CLSID kClsidWscProductList = {
    0x17072F7B, 0x9ABE, 0x4A74, {0xA2, 0x61, 0x1E, 0xB7, 0x6B, 0x55, 0x10, 0x7A}};
constexpr IID kIidWscProductList = {
    0x722A338C, 0x6E8E, 0x4E72, {0xAC, 0x27, 0x14, 0x17, 0xFB, 0x0C, 0x81, 0xC2}};
constexpr IID kIidWscProduct = {
    0x8C38232E, 0x3A45, 0x4A27, {0x92, 0xB0, 0x1A, 0x16, 0xA9, 0x75, 0xF6, 0x69}};

// References held on all stand-in objects together: 0 once everything was given back.
LONG g_references = 0;

// IUnknown and IDispatch for a stand-in that answers to `Interface` only.
template <typename Interface>
class StandIn : public Interface {
 public:
  // A new object starts with a count of zero, so whoever creates it must call AddRef before
  // handing it out or releasing it.
  explicit StandIn(const IID& iid) : iid_(iid) {}
  // Virtual so that `delete this` in Release also destroys the derived object's members. It is
  // declared here and not in the interface, whose table must hold the system's methods alone.
  virtual ~StandIn() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid != IID_IUnknown && iid != IID_IDispatch && iid != iid_) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    // The caller receives a reference of its own. With a single line of inheritance, one address
    // serves for all three accepted interfaces.
    AddRef();
    *out = this;
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override {
    // Plain increments are enough: the threads of the cases run one after another, each joined
    // before the next starts.
    ++g_references;
    return static_cast<ULONG>(++count_);
  }
  ULONG STDMETHODCALLTYPE Release() override {
    --g_references;
    // The count is copied first because count_ no longer exists once the object has deleted
    // itself.
    const LONG left = --count_;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }
  // The wrapper calls the interface methods directly through the table, so the IDispatch part can
  // stay unimplemented.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    return E_NOTIMPL;
  }

 private:
  IID iid_;
  LONG count_ = 0;
};

// What one stand-in product answers.
struct ProductScript {
  // A failure code here also means that no product is made, whatever the other fields say.
  HRESULT item = S_OK;         // get_Item's result for it
  bool null_item = false;      // get_Item succeeds without a product
  HRESULT name_result = S_OK;
  const wchar_t* name = nullptr;  // null: no string
  HRESULT state_result = S_OK;
  INT state = 0;
};

class StandInProduct final : public StandIn<IWscProduct> {
 public:
  explicit StandInProduct(const ProductScript& script)
      : StandIn(kIidWscProduct), script_(script) {}

  // The string is handed out even when name_result is a failure, as in the case "a name fails".
  // The wrapper must then free it and leave the caller's name alone.
  HRESULT STDMETHODCALLTYPE get_ProductName(BSTR* name) override {
    *name = script_.name == nullptr ? nullptr : SysAllocString(script_.name);
    return script_.name_result;
  }
  // Likewise writes the state even with a failing result, which the wrapper must not pass on.
  HRESULT STDMETHODCALLTYPE get_ProductState(INT* state) override {
    *state = script_.state;
    return script_.state_result;
  }
  HRESULT STDMETHODCALLTYPE get_SignatureStatus(INT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_RemediationPath(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ProductStateTimestamp(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ProductGuid(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ProductIsDefault(BOOL*) override { return E_NOTIMPL; }

 private:
  ProductScript script_;
};

class StandInList final : public StandIn<IWSCProductList> {
 public:
  // The provider pointer is borrowed: Initialize writes through it, so its target must outlive the
  // list.
  StandInList(std::vector<ProductScript> products, ULONG* provider)
      : StandIn(kIidWscProductList), products_(std::move(products)), provider_(provider) {}

  HRESULT STDMETHODCALLTYPE Initialize(ULONG provider) override {
    *provider_ = provider;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Count(LONG* count) override {
    *count = static_cast<LONG>(products_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Item(ULONG index, IWscProduct** product) override {
    *product = nullptr;
    if (index >= products_.size()) return E_INVALIDARG;
    const ProductScript& script = products_[index];
    // With item S_FALSE and null_item set, this returns a success code and a null product, which
    // the wrapper has to turn into E_POINTER.
    if (FAILED(script.item) || script.null_item) return script.item;
    auto* item = new StandInProduct(script);
    // Raises the count from 0 to 1. This reference belongs to the caller, and the wrapper's
    // product gives it back in its destructor.
    item->AddRef();
    *product = item;
    return script.item;
  }

 private:
  std::vector<ProductScript> products_;
  ULONG* provider_;
};

// The class object registered for CLSID_WSCProductList: makes one list per request and notes the
// interface asked for.
class StandInFactory final : public IClassFactory {
 public:
  StandInFactory(std::vector<ProductScript> products, ULONG* provider, IID* asked)
      : products_(std::move(products)), provider_(provider), asked_(asked) {}

  // Takes no reference, since the factory's lifetime is that of a local variable and not of a
  // count.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid != IID_IUnknown && iid != IID_IClassFactory) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = this;
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }  // lives on the test's stack
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    *out = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    *asked_ = iid;
    // The count goes 0, 1 with AddRef, 2 with a successful QueryInterface, and back to 1 with
    // Release, which leaves the caller's reference. If the interface is refused, Release brings it
    // to 0 and the list deletes itself.
    auto* list = new StandInList(products_, provider_);
    list->AddRef();
    const HRESULT result = list->QueryInterface(iid, out);
    list->Release();
    return result;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  std::vector<ProductScript> products_;
  ULONG* provider_;
  IID* asked_;
};

// Names and states are added in pairs, so both vectors have the same length; status is the result
// of the last call made.
struct Walked {
  std::uint32_t status = kComOk;
  std::vector<std::u16string> names;
  std::vector<std::int32_t> states;
};

// Walks the list as the system report does, until the first failure.
Walked WalkProducts(SecurityProductList& list) {
  Walked walked;
  std::int32_t count = 0;
  walked.status = list.Initialize(kSecurityProviderAntivirus);
  if (ComSucceeded(walked.status)) walked.status = list.GetCount(&count);
  for (std::int32_t index = 0; ComSucceeded(walked.status) && index < count; ++index) {
    std::unique_ptr<SecurityProduct> product;
    walked.status = list.GetItem(static_cast<std::uint32_t>(index), &product);
    if (!ComSucceeded(walked.status)) {
      // A failing GetItem must leave the caller's pointer as it was, here null.
      EXPECT_EQ(product, nullptr);
      break;
    }
    std::u16string name = u"unset";
    std::int32_t state = -1;
    walked.status = product->GetProductName(&name);
    if (ComSucceeded(walked.status)) walked.status = product->GetProductState(&state);
    // Leaves before anything is recorded, so a product whose name was read but whose state failed
    // appears in neither vector.
    if (!ComSucceeded(walked.status)) break;
    walked.names.push_back(name);
    walked.states.push_back(state);
  }
  return walked;
}

// Creates the list through the registered stand-in and walks it; every object it made is
// destroyed when this returns.
void CheckWalk(SecurityCenter& center, std::uint32_t status,
               const std::vector<std::u16string>& names, const std::vector<std::int32_t>& states,
               const ULONG& provider, const IID& asked) {
  std::unique_ptr<SecurityProductList> list;
  // A fatal assertion returns from this function alone, so the caller still revokes the class and
  // closes COM.
  ASSERT_EQ(center.CreateProductList(&list), kComOk);
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(IsEqualIID(asked, kIidWscProductList));
  const Walked walked = WalkProducts(*list);
  // provider and asked are references to the caller's variables, which the factory and list write
  // during the calls above; they mean something only afterwards.
  EXPECT_EQ(provider, kSecurityProviderAntivirus);
  EXPECT_EQ(walked.status, status);
  EXPECT_EQ(walked.names, names);
  EXPECT_EQ(walked.states, states);
}

TEST(SecurityCenterWin32Test, WalksAProductListAndGivesBackEveryReference) {
  // A failure code with no constant in the wrapper, to show that it comes through unchanged.
  constexpr HRESULT kCustomFailure = static_cast<HRESULT>(0x80041234u);
  const ProductScript on{S_OK, false, S_OK, L"Defender \"AV\"", S_OK, 0};
  const ProductScript unnamed{S_OK, false, S_OK, nullptr, S_OK, 1};
  struct Case {
    const char* what;
    std::vector<ProductScript> products;
    std::uint32_t status;
    std::vector<std::u16string> names;
    std::vector<std::int32_t> states;
  };
  // In "a state fails" the first product is recorded and the second, "x", is not. In "success
  // codes pass" each S_FALSE lets the walk continue, and the last one, from the state, becomes the
  // final status.
  const Case cases[] = {
      {"two products, one without a name", {on, unnamed}, kComOk,
       {u"Defender \"AV\"", u""}, {0, 1}},
      {"no products", {}, kComOk, {}, {}},
      {"an item fails", {on, ProductScript{kCustomFailure}}, 0x80041234u, {u"Defender \"AV\""},
       {0}},
      {"an item is missing", {ProductScript{S_FALSE, true}}, 0x80004003u /* E_POINTER */, {}, {}},
      {"a name fails", {ProductScript{S_OK, false, E_FAIL, L"half"}}, kComFail, {}, {}},
      {"a state fails", {on, ProductScript{S_OK, false, S_OK, L"x", E_ACCESSDENIED, 2}},
       static_cast<std::uint32_t>(E_ACCESSDENIED), {u"Defender \"AV\""}, {0}},
      {"success codes pass", {ProductScript{S_FALSE, false, S_FALSE, L"f", S_FALSE, 3}}, kComFalse,
       {u"f"}, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OnFreshThread([&c] {
      SecurityCenter& center = SystemSecurityCenter();
      ASSERT_EQ(center.InitializeCom(), kComOk);
      // Declared before the factory, which keeps their addresses and passes provider's on to the
      // list.
      ULONG provider = 0;
      IID asked = IID_NULL;
      StandInFactory factory(c.products, &provider, &asked);
      DWORD cookie = 0;
      const HRESULT registered = CoRegisterClassObject(
          kClsidWscProductList, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
      // Not a fatal assertion, so that UninitializeCom below still runs if the registration
      // failed.
      EXPECT_EQ(registered, S_OK);
      if (SUCCEEDED(registered)) {
        g_references = 0;
        CheckWalk(center, c.status, c.names, c.states, provider, asked);
        // Counts lists and products; the factory's AddRef and Release do not touch this number.
        EXPECT_EQ(g_references, 0) << "references not given back";
        // Revoked whatever happened: a registration left behind would outlive its apartment.
        CoRevokeClassObject(cookie);
      }
      center.UninitializeCom();
    });
  }
}

}  // namespace
}  // namespace platform
