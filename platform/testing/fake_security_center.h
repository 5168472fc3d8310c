// Test support: a SecurityCenter with scripted results.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/security_center.h"

namespace platform::testing {

// Security Center with scripted results. Counts live lists and products, so a test can see that
// everything was released before COM was undone.
class FakeSecurityCenter final : public platform::SecurityCenter {
 public:
  // One scripted product. Each result code belongs to one step, so a test can fail getting the
  // item, its name or its state separately.
  struct Product {
    std::uint32_t item_result = platform::kComOk;
    std::uint32_t name_result = platform::kComOk;
    std::u16string name;
    std::uint32_t state_result = platform::kComOk;
    std::int32_t state = 0;
  };
  std::uint32_t initialize_com_result = platform::kComOk;
  std::uint32_t create_result = platform::kComOk;
  std::uint32_t list_initialize_result = platform::kComOk;
  std::uint32_t count_result = platform::kComOk;
  std::vector<Product> products;
  // Lets the reported count disagree with the list, for instance 3 with only 2 products.
  std::optional<std::int32_t> count_override;  // a count other than products.size()

  int uninitialize_calls = 0;
  // -1 means UninitializeCom has not run; 0 afterwards means everything was released in time.
  int objects_alive_at_uninitialize = -1;
  std::uint32_t provider_asked = 0;
  // Raised by the constructors of List and Item and lowered by their destructors: a list with two
  // items out makes 3.
  int live_objects = 0;

  std::uint32_t InitializeCom() override { return initialize_com_result; }
  void UninitializeCom() override {
    ++uninitialize_calls;
    // Taken at the moment of the call, since objects released later would bring the live count
    // down and hide the wrong order. A second call overwrites it.
    objects_alive_at_uninitialize = live_objects;
  }
  std::uint32_t CreateProductList(std::unique_ptr<platform::SecurityProductList>* list) override {
    // `list` is set only on success, so a failing caller keeps what it had.
    if (platform::ComSucceeded(create_result)) *list = std::make_unique<List>(*this);
    return create_result;
  }

 private:
  class Item final : public platform::SecurityProduct {
   public:
    Item(FakeSecurityCenter& owner, const Product& product) : owner_(owner), product_(product) {
      ++owner_.live_objects;
    }
    ~Item() override { --owner_.live_objects; }
    std::uint32_t GetProductName(std::u16string* name) override {
      if (platform::ComSucceeded(product_.name_result)) *name = product_.name;
      return product_.name_result;
    }
    std::uint32_t GetProductState(std::int32_t* state) override {
      if (platform::ComSucceeded(product_.state_result)) *state = product_.state;
      return product_.state_result;
    }

   private:
    FakeSecurityCenter& owner_;
    // A copy, so changing `products` later does not affect an item already handed out.
    Product product_;
  };

  class List final : public platform::SecurityProductList {
   public:
    explicit List(FakeSecurityCenter& owner) : owner_(owner) { ++owner_.live_objects; }
    ~List() override { --owner_.live_objects; }
    std::uint32_t Initialize(std::uint32_t provider) override {
      // Stored even when the scripted result is a failure, so the request can be checked either
      // way.
      owner_.provider_asked = provider;
      return owner_.list_initialize_result;
    }
    std::uint32_t GetCount(std::int32_t* count) override {
      if (platform::ComSucceeded(owner_.count_result)) {
        *count = owner_.count_override.value_or(static_cast<std::int32_t>(owner_.products.size()));
      }
      return owner_.count_result;
    }
    std::uint32_t GetItem(std::uint32_t index,
                          std::unique_ptr<platform::SecurityProduct>* product) override {
      // at() throws std::out_of_range for an index past `products`, which a caller reaches if it
      // trusts a `count_override` that is too large.
      const Product& scripted = owner_.products.at(index);
      if (platform::ComSucceeded(scripted.item_result)) {
        *product = std::make_unique<Item>(owner_, scripted);
      }
      return scripted.item_result;
    }

   private:
    FakeSecurityCenter& owner_;
  };
};

}  // namespace platform::testing
