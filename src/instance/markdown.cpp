/*
 * Turns CommonMark text into one line of plain text. cmark parses the document, then an iterator
 * walks its nodes in order. Literal text from text and code nodes is appended as it is. Soft and
 * hard breaks, and the ends of paragraphs, headings and list items, become spaces.
 * collapse_white_space then merges each run of white space into a single space and trims both
 * ends.
 */
#include "instance/markdown.hpp"

#include <memory>

#include <cmark.h>

#include "util/utf8.hpp"

namespace varnel::instance {
namespace {

// Deleters that let unique_ptr free the cmark tree and its iterator on every return path.
struct NodeFree {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};
struct IterFree {
  void operator()(cmark_iter* iter) const { cmark_iter_free(iter); }
};

void append_literal(std::string& out, cmark_node* node) {
  if (const char* literal = cmark_node_get_literal(node)) {
    out += literal;
  }
}

}  // namespace

std::string flatten_markdown(std::string_view markdown) {
  std::string buffer;
  const std::unique_ptr<cmark_node, NodeFree> document(
      cmark_parse_document(markdown.data(), markdown.size(), CMARK_OPT_DEFAULT));
  // A failed parse gives an empty string.
  if (!document) {
    return buffer;
  }
  const std::unique_ptr<cmark_iter, IterFree> iter(cmark_iter_new(document.get()));
  for (cmark_event_type event = cmark_iter_next(iter.get()); event != CMARK_EVENT_DONE;
       event = cmark_iter_next(iter.get())) {
    cmark_node* node = cmark_iter_get_node(iter.get());
    const cmark_node_type type = cmark_node_get_type(node);
    if (event == CMARK_EVENT_ENTER) {
      switch (type) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_CODE:        // without its backticks
        case CMARK_NODE_CODE_BLOCK:  // its lines with their line feeds
          append_literal(buffer, node);
          break;
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK:
          buffer += ' ';
          break;
        default:  // HTML, rules and the start of every container add nothing
          break;
      }
    } else if (event == CMARK_EVENT_EXIT) {
      // Without this space, the last word of one block would run into the first word of the next:
      // "# Hi" followed by "there" would give "Hithere".
      if (type == CMARK_NODE_PARAGRAPH || type == CMARK_NODE_HEADING || type == CMARK_NODE_ITEM) {
        buffer += ' ';
      }
    }
  }
  return collapse_white_space(buffer);
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  while (!text.empty()) {
    const auto decoded = utf8::decode_first(text);
    // A byte that does not decode moves the loop on by one and is copied unchanged, so the loop
    // always makes progress.
    const std::size_t length = decoded ? decoded->length : 1;
    if (decoded && utf8::is_white_space(decoded->value)) {
      gap = true;
    } else {
      // The empty check drops leading white space, and trailing white space sets gap with nothing
      // after it, so "  a \n b " gives "a b".
      if (gap && !out.empty()) {
        out += ' ';
      }
      gap = false;
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace varnel::instance
