/*
 * Reports a system without a security center: COM initialization succeeds, then CreateProductList
 * fails as an unregistered class and leaves its output pointer untouched.
 */
#include "platform/security_center.h"

namespace platform {
namespace {

class PosixSecurityCenter final : public SecurityCenter {
 public:
  std::uint32_t InitializeCom() override { return kComOk; }
  void UninitializeCom() override {}
  std::uint32_t CreateProductList(std::unique_ptr<SecurityProductList>*) override {
    return kComClassNotRegistered;
  }
};

}  // namespace

SecurityCenter& SystemSecurityCenter() {
  static PosixSecurityCenter center;
  return center;
}

}  // namespace platform
