// The interpreter version gate of the module's entry point.
#pragma once

#include <cstdio>
#include <string>

namespace qv {

// Empty when `version_text` (as Py_GetVersion gives it) starts with the
// major and minor version the module was built for; else the reason.
inline std::string version_refusal(const char* version_text, int built_major, int built_minor) {
  int major = 0, minor = 0;
  if (std::sscanf(version_text, "%i.%i", &major, &minor) != 2) return "Can't parse Python version.";
  if (major == built_major && minor == built_minor) return "";
  char text[200];
  std::snprintf(text, sizeof text,
                "Python version mismatch: module was compiled for version %i.%i, "
                "while the interpreter is running version %i.%i.",
                built_major, built_minor, major, minor);
  return text;
}

}  // namespace qv
