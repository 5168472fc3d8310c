// The security products registered with Windows Security Center, in the steps of its COM
// interfaces (IWSCProductList, IWscProduct). Every call returns its HRESULT as an unsigned 32-bit
// value; failures have the top bit set.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

inline constexpr std::uint32_t kComOk = 0;                       // S_OK
inline constexpr std::uint32_t kComFalse = 1;                    // S_FALSE
inline constexpr std::uint32_t kComFail = 0x80004005;            // E_FAIL
inline constexpr std::uint32_t kComChangedMode = 0x80010106;     // RPC_E_CHANGED_MODE
inline constexpr std::uint32_t kComClassNotRegistered = 0x80040154;  // REGDB_E_CLASSNOTREG

// WSC_SECURITY_PROVIDER_ANTIVIRUS.
inline constexpr std::uint32_t kSecurityProviderAntivirus = 4;

// SUCCEEDED(): S_FALSE and the other success codes count.
constexpr bool ComSucceeded(std::uint32_t result) { return (result & 0x80000000u) == 0; }

// One product (IWscProduct). Destroying it releases it.
class SecurityProduct {
 public:
  virtual ~SecurityProduct() = default;
  // get_ProductName; the returned string is freed before this returns. A product that returns no
  // string gives an empty name.
  [[nodiscard]] virtual std::uint32_t GetProductName(std::u16string* name) = 0;
  // get_ProductState (WSC_SECURITY_PRODUCT_STATE: 0 on, 1 off, 2 snoozed, 3 expired).
  [[nodiscard]] virtual std::uint32_t GetProductState(std::int32_t* state) = 0;
};

// The product list (IWSCProductList). Destroying it releases it.
class SecurityProductList {
 public:
  virtual ~SecurityProductList() = default;
  // Initialize with a WSC_SECURITY_PROVIDER value.
  [[nodiscard]] virtual std::uint32_t Initialize(std::uint32_t provider) = 0;
  // get_Count.
  [[nodiscard]] virtual std::uint32_t GetCount(std::int32_t* count) = 0;
  // get_Item; `*product` is set only on success.
  [[nodiscard]] virtual std::uint32_t GetItem(std::uint32_t index,
                                              std::unique_ptr<SecurityProduct>* product) = 0;
};

// COM for the calling thread and the product list. Not thread-safe: a thread initialises COM for
// itself, uses the list and releases it on that thread, then undoes its initialisation.
//
// POSIX mapping: there is no Security Center. InitializeCom and UninitializeCom do nothing
// (kComOk), and CreateProductList always fails with kComClassNotRegistered, which is what Windows
// reports where Security Center is not installed.
class SecurityCenter {
 public:
  virtual ~SecurityCenter() = default;
  // CoInitializeEx, apartment-threaded. S_FALSE (already initialised) is a success and must be
  // balanced by UninitializeCom like S_OK; RPC_E_CHANGED_MODE is a failure.
  [[nodiscard]] virtual std::uint32_t InitializeCom() = 0;
  // CoUninitialize; only after a successful InitializeCom on the same thread.
  virtual void UninitializeCom() = 0;
  // CoCreateInstance of CLSID_WSCProductList for IID_IWSCProductList as an in-process server;
  // `*list` is set only on success. The list must be destroyed before UninitializeCom.
  [[nodiscard]] virtual std::uint32_t CreateProductList(
      std::unique_ptr<SecurityProductList>* list) = 0;
};

// The system's Security Center (static lifetime).
SecurityCenter& SystemSecurityCenter();

}  // namespace platform
