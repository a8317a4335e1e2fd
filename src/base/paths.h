#pragma once
// Lexical path helpers for slash-separated Unix paths: nothing here touches the file system
// except Abs (which reads the working directory) and HomeDir (which reads $HOME). Clean applies
// the usual lexical rules: one separator between elements, "." elements removed, ".." removing
// the element before it where there is one (at the root ".." stays the root), no trailing
// separator, "." for an empty result. Thread-safe.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace corvaneld::base {

// The shortest lexically equivalent path.
std::string Clean(std::string_view path);

// Joins the elements with "/" and cleans the result. Empty elements are skipped; when all are
// empty the result is "" (not ".").
std::string JoinList(const std::vector<std::string>& elems);
std::string JoinElems(std::initializer_list<std::string_view> elems);
template <typename... A>
std::string Join(const A&... elems) {
  return JoinElems({std::string_view(elems)...});
}

// Everything but the last element, cleaned ("." when there is no separator).
std::string Dir(std::string_view path);
// The last element, trailing separators ignored; "." for "" and "/" for a path of separators.
std::string Base(std::string_view path);
// The suffix from the last "." of the last element ("" when it has none).
std::string Ext(std::string_view path);
// Splits after the last separator: dir keeps its trailing "/", dir + file == path.
std::pair<std::string, std::string> Split(std::string_view path);

bool IsAbs(std::string_view path);
// `path` cleaned when absolute, else joined to the working directory and cleaned. The working
// directory is $PWD when that names the current directory, else the system's answer.
Result<std::string> Abs(std::string_view path);
// The relative path that, joined to `base`, is lexically `target`. Both must be absolute or both
// relative, and the answer cannot climb out of a ".." of base; otherwise
// "Rel: can't make TARGET relative to BASE" with the texts as given.
Result<std::string> Rel(std::string_view base, std::string_view target);

// $HOME, or "$HOME is not defined" when it is unset or empty.
Result<std::string> HomeDir();

}  // namespace corvaneld::base
