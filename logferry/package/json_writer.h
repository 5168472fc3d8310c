// One JSON text written member after member, in the order given and without spaces: the form in
// which Logferry's package manifest and its reports are byte for byte. Strings are quoted by the
// rule the writer is made with (`Quote`), so each format keeps its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace logferry {

// `Quote` turns a `Text` into a whole JSON string literal, quotes included. Keys are written as
// given: they are the format's own ASCII names. An empty key writes a value without a name (the
// top value, or an element of an array).
template <typename Text, std::string (*Quote)(Text)>
class JsonWriter {
 public:
  explicit JsonWriter(std::string* out) : out_(out) {}

  void BeginObject(std::string_view key = {}) { Open(key, '{'); }
  void EndObject() { Close('}'); }
  void BeginArray(std::string_view key) { Open(key, '['); }
  void EndArray() { Close(']'); }

  void Unsigned(std::string_view key, std::uint64_t value) { Value(key, std::to_string(value)); }
  void Signed(std::string_view key, std::int64_t value) { Value(key, std::to_string(value)); }
  void Bool(std::string_view key, bool value) { Value(key, value ? "true" : "false"); }
  void Null(std::string_view key) { Value(key, "null"); }
  void String(std::string_view key, Text value) { Value(key, Quote(value)); }
  // `json`, a value already in JSON form (a literal of the format's own, such as "\"x86\"").
  void Literal(std::string_view key, std::string_view json) { Value(key, json); }

 private:
  void Name(std::string_view key) {
    if (!open_.empty()) {
      if (open_.back()) *out_ += ',';
      open_.back() = true;
    }
    if (key.empty()) return;
    *out_ += '"';
    *out_ += key;
    *out_ += "\":";
  }
  void Value(std::string_view key, std::string_view json) {
    Name(key);
    *out_ += json;
  }
  void Open(std::string_view key, char bracket) {
    Name(key);
    *out_ += bracket;
    open_.push_back(false);
  }
  void Close(char bracket) {
    open_.pop_back();
    *out_ += bracket;
  }

  std::string* out_;
  std::vector<bool> open_;  // per open object or array: whether it has a member yet
};

}  // namespace logferry
