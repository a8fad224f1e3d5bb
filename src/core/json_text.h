// Writing a document's text directly, value by value, exactly as encode_json writes it indented
// (JSON_INDENTED), without building the document first. For the long lists of small records in the
// findings, where building each record's document and encoding it cost more than the text itself.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace core {

class JsonText {
 public:
  // Appends to `out` a value that stands `level` deep in its document, its first line already
  // started (by the key or the list item it belongs to).
  JsonText(std::string& out, int level) : out_(out), level_(level) {}

  void begin_object();
  // Starts the next member of the object being written; its value comes next.
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

  void string(std::string_view text);
  void integer(std::int64_t value);
  void real(double value);
  void boolean(bool value);
  void null();
  // A value held as a document: encoded, then indented to its place.
  void json(const Json& value);

 private:
  struct Open {
    int level;
    bool array;
    bool empty = true;
  };
  // Before each value: inside a list, its separator and its line.
  void item();
  void new_line(int level);
  int value_level() const { return open_.empty() ? level_ : open_.back().level + 1; }

  std::string& out_;
  int level_;
  std::vector<Open> open_;
};

}  // namespace core
