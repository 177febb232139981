#include "instance/strict_json.hpp"

#include <cstddef>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

namespace varnel::strict_json {

Object& Object::add(Field field) {
  fields_.push_back(std::move(field));
  return *this;
}

Object& Object::string(std::string_view key, std::string& target) {
  return add({key, Kind::kString, false, false, &target});
}

Object& Object::required_string(std::string_view key, std::string& target) {
  return add({key, Kind::kString, true, false, &target});
}

Object& Object::string_or_null(std::string_view key, std::optional<std::string>& target) {
  return add({key, Kind::kString, false, true, &target});
}

Object& Object::number_or_null(std::string_view key, std::optional<double>& target) {
  return add({key, Kind::kNumber, false, true, &target});
}

Object& Object::object(std::string_view key, Opener open) {
  return add({key, Kind::kObject, false, false, std::move(open)});
}

Object& Object::object_or_null(std::string_view key, Opener open) {
  return add({key, Kind::kObject, false, true, std::move(open)});
}

Object& Object::array_of_objects(std::string_view key, Opener open_element) {
  return add({key, Kind::kArray, false, false, std::move(open_element)});
}

// The SAX handler. It keeps one frame per open known object or array and only
// a depth count inside skipped values, so nothing here recurses and nothing
// skipped is built; nlohmann's parser itself keeps its nesting on the heap.
class Reader {
 public:
  using json = nlohmann::json;

  explicit Reader(Object root) : root_(std::move(root)) {}

  bool null() {
    if (skip_depth_ > 0) {
      return true;
    }
    const Slot slot = take_slot();
    return slot.unknown || (slot.field != nullptr && slot.field->nullable);
  }

  bool boolean(bool) { return skip_depth_ > 0 || take_slot().unknown; }

  // Integers without a minus sign come as unsigned, so a signed zero is "-0",
  // which as a double keeps its sign.
  bool number_integer(json::number_integer_t value) {
    return number(value == 0 ? -0.0 : static_cast<double>(value));
  }
  bool number_unsigned(json::number_unsigned_t value) { return number(static_cast<double>(value)); }
  bool number_float(json::number_float_t value, const json::string_t&) { return number(value); }

  bool string(json::string_t& value) {
    if (skip_depth_ > 0) {
      return true;
    }
    const Slot slot = take_slot();
    if (slot.unknown) {
      return true;
    }
    if (slot.field == nullptr || slot.field->kind != Object::Kind::kString) {
      return false;
    }
    if (auto* const* text = std::get_if<std::string*>(&slot.field->target)) {
      **text = std::move(value);
    } else {
      *std::get<std::optional<std::string>*>(slot.field->target) = std::move(value);
    }
    return true;
  }

  bool binary(json::binary_t&) { return false; }

  bool start_object(std::size_t) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    if (frames_.empty()) {
      if (started_) {
        return false;
      }
      started_ = true;
      frames_.emplace_back(std::move(root_));
      return true;
    }
    const Slot slot = take_slot();
    if (slot.unknown) {
      skip_depth_ = 1;
      return true;
    }
    Opener* open = nullptr;
    if (slot.element != nullptr) {
      open = slot.element;
    } else if (slot.field != nullptr && slot.field->kind == Object::Kind::kObject) {
      open = &std::get<Opener>(slot.field->target);
    } else {
      return false;
    }
    // Opened before the push, which may move the frame that owns `open`.
    Object child = (*open)();
    frames_.emplace_back(std::move(child));
    return true;
  }

  bool key(json::string_t& name) {
    if (skip_depth_ > 0) {
      return true;
    }
    Frame& frame = frames_.back();
    frame.pending = kUnknownKey;
    for (std::size_t i = 0; i < frame.object.fields_.size(); ++i) {
      Object::Field& field = frame.object.fields_[i];
      if (field.key == name) {
        if (field.seen) {
          return false;
        }
        field.seen = true;
        frame.pending = i;
        break;
      }
    }
    return true;
  }

  bool end_object() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    for (const Object::Field& field : frames_.back().object.fields_) {
      if (field.required && !field.seen) {
        return false;
      }
    }
    frames_.pop_back();
    return true;
  }

  bool start_array(std::size_t) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    const Slot slot = take_slot();
    if (slot.unknown) {
      skip_depth_ = 1;
      return true;
    }
    if (slot.field == nullptr || slot.field->kind != Object::Kind::kArray) {
      return false;
    }
    // A known key is read once, so its opener can move to the array's frame.
    frames_.emplace_back(std::move(std::get<Opener>(slot.field->target)));
    return true;
  }

  bool end_array() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    frames_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  bool finished() const { return started_ && frames_.empty(); }

 private:
  static constexpr std::size_t kUnknownKey = std::numeric_limits<std::size_t>::max();

  // An open object, or an open array when it has an element opener.
  struct Frame {
    explicit Frame(Object o) : object(std::move(o)) {}
    explicit Frame(Opener open) : is_array(true), element(std::move(open)) {}

    Object object;
    std::size_t pending = kUnknownKey;
    bool is_array = false;
    Opener element;
  };

  // What the next value is for: an unknown key, a known field, an element of
  // a known array, or nothing that may hold a value (the top level before the
  // object, where only start_object is let through).
  struct Slot {
    bool unknown = false;
    Object::Field* field = nullptr;
    Opener* element = nullptr;
  };

  Slot take_slot() {
    if (frames_.empty()) {
      return {};
    }
    Frame& frame = frames_.back();
    if (frame.is_array) {
      return {false, nullptr, &frame.element};
    }
    const std::size_t pending = std::exchange(frame.pending, kUnknownKey);
    if (pending == kUnknownKey) {
      return {true, nullptr, nullptr};
    }
    return {false, &frame.object.fields_[pending], nullptr};
  }

  bool number(double value) {
    if (skip_depth_ > 0) {
      return true;
    }
    const Slot slot = take_slot();
    if (slot.unknown) {
      return true;
    }
    if (slot.field == nullptr || slot.field->kind != Object::Kind::kNumber) {
      return false;
    }
    *std::get<std::optional<double>*>(slot.field->target) = value;
    return true;
  }

  Object root_;
  std::vector<Frame> frames_;
  std::size_t skip_depth_ = 0;
  bool started_ = false;
};

bool read(std::string_view body, Object root) {
  // nlohmann skips a leading byte-order mark and takes a NUL byte for the end
  // of the input. Neither may stand in a body: a NUL is JSON nowhere, not even
  // unescaped in a string.
  if (body.starts_with("\xEF\xBB\xBF") || body.find('\0') != std::string_view::npos) {
    return false;
  }
  Reader reader(std::move(root));
  const bool parsed = nlohmann::json::sax_parse(body.begin(), body.end(), &reader);
  return parsed && reader.finished();
}

}  // namespace varnel::strict_json
