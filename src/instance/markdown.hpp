#pragma once

#include <string>
#include <string_view>

namespace varnel::instance {

// The text of a CommonMark document as one line: the words of its text, code
// and alternative texts, without markup, link destinations or HTML, joined by
// single spaces.
std::string flatten_markdown(std::string_view markdown);

// `text` split at runs of Unicode White_Space, joined again with one space;
// nothing before the first piece or after the last. A byte that does not
// decode counts as a character.
std::string collapse_white_space(std::string_view text);

}  // namespace varnel::instance
