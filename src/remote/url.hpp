// URLs of remote slides: what a message may show of them, and where an
// s3:// URL is read from.
#pragma once

#include <string>
#include <vector>

#include "remote/settings.hpp"

namespace qv::remote {

// `url` with any user:password and any signature, credential or token query
// parameter replaced by "***": the form every message and repr shows.
std::string masked(const std::string& url);

// Where and how a remote slide is read: its HTTP(S) URL and what each GET
// carries. An s3:// URL becomes the store's URL, signed with the credentials
// found (never in a message), or unsigned when there are none.
struct Target {
  std::string url;
  std::vector<std::string> headers;
  std::string sigv4, user, password;
  bool follow_redirects = true;
};

// Throws std::runtime_error("Failed to open: <masked url>: <reason>") for an
// s3:// URL without a bucket or key, or a malformed AWS configuration file.
Target resolve(const std::string& url);

}  // namespace qv::remote
