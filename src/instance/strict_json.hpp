#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// A strict reader for JSON bodies from servers. A record declares the keys it
// knows and where their values go; every other key is skipped unread, whatever
// it holds. A known key given twice, a value of another JSON type, a
// byte-order mark or anything but JSON white space after the value rejects
// the whole body.
namespace varnel::strict_json {

class Object;

// Called when a nested object starts; makes the record it fills and returns
// how to read it.
using Opener = std::function<Object()>;

// The known keys of one JSON object. Keys are compared byte for byte after
// unescaping. A key that is not required may be absent, which leaves its
// target as it was.
class Object {
 public:
  // A string; null rejects.
  Object& string(std::string_view key, std::string& target);
  // A string that must be present; null rejects.
  Object& required_string(std::string_view key, std::string& target);
  // A string or null; null leaves `target` empty.
  Object& string_or_null(std::string_view key, std::optional<std::string>& target);
  // Any number, read as a double, or null; null leaves `target` empty.
  Object& number_or_null(std::string_view key, std::optional<double>& target);
  // An object; null rejects.
  Object& object(std::string_view key, Opener open);
  // An object or null; null opens nothing.
  Object& object_or_null(std::string_view key, Opener open);
  // An array of objects, `open` called once for each; null rejects.
  Object& array_of_objects(std::string_view key, Opener open_element);

 private:
  friend class Reader;

  enum class Kind : unsigned char { kString, kNumber, kObject, kArray };

  struct Field {
    std::string_view key;
    Kind kind;
    bool required;
    bool nullable;
    std::variant<std::string*, std::optional<std::string>*, std::optional<double>*, Opener> target;
    bool seen = false;
  };

  Object& add(Field field);

  std::vector<Field> fields_;
};

// Reads `body` as one JSON object described by `root`. False when the body
// breaks a rule; the targets then hold a partial reading and are to be
// dropped.
bool read(std::string_view body, Object root);

}  // namespace varnel::strict_json
