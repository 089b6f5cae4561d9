// File extensions by the rules of a platform with drive letters, device
// prefixes, network names and alternate data streams, on every platform.
#include <cctype>
#include <string>

#include "core/image.hpp"

namespace qv {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the root name at the start of `path`, 0 when there is none.
std::size_t root_name_length(const std::string& path) {
  const std::size_t n = path.size();
  if (n >= 2 && is_ascii_letter(path[0]) && path[1] == ':') return 2;  // drive
  if (n >= 4 && is_separator(path[0]) && is_separator(path[3]) &&
      (n == 4 || !is_separator(path[4])) &&
      ((is_separator(path[1]) && (path[2] == '?' || path[2] == '.')) ||
       (path[1] == '?' && path[2] == '?')))
    return 3;  // device prefix, such as the "\\?\" of "\\?\C:"
  if (n >= 3 && is_separator(path[0]) && is_separator(path[1]) && !is_separator(path[2])) {
    std::size_t end = 2;
    while (end < n && !is_separator(path[end])) ++end;
    return end;  // network name: \\server
  }
  return 0;
}

}  // namespace

std::string extension_of(const std::string& path) {
  std::size_t start = root_name_length(path);
  while (start < path.size() && is_separator(path[start])) ++start;

  std::size_t name_start = start;
  for (std::size_t i = start; i < path.size(); ++i)
    if (is_separator(path[i])) name_start = i + 1;
  std::string name = path.substr(name_start);
  name = name.substr(0, name.find(':'));  // drop the stream name

  if (name.size() < 2) return "";
  if (name.back() == '.') return name == ".." ? "" : ".";
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot);
}

bool is_url(const std::string& name) {
  for (const char* scheme : {"http://", "https://", "s3://"}) {
    std::size_t i = 0;
    while (scheme[i] && i < name.size() &&
           std::tolower(static_cast<unsigned char>(name[i])) == scheme[i])
      ++i;
    if (!scheme[i]) return true;
  }
  return false;
}

std::string registry_extension(const std::string& name) {
  if (!is_url(name)) return extension_of(name);
  const std::size_t authority = name.find("://") + 3;
  const std::size_t end = name.find_first_of("?#", authority);
  const std::string before = name.substr(0, end);
  const std::size_t path = before.find('/', authority);
  if (path == std::string::npos) return "";
  return extension_of(before.substr(path));
}

}  // namespace qv
