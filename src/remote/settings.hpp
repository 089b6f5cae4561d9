// The remote transport's settings, from the environment when an image opens.
#pragma once

#include <string>

namespace qv::remote {

struct Settings {
  long connections = 256;           // QUORVANE_HTTP_CONNECTIONS: per host, for the process
  long redirects = 5;               // QUORVANE_HTTP_REDIRECTS
  long connect_timeout_ms = 10000;  // QUORVANE_HTTP_CONNECT_TIMEOUT (seconds)
  long stall_seconds = 30;          // QUORVANE_HTTP_STALL_TIMEOUT: no byte for this long fails
  long tries = 5;                   // QUORVANE_HTTP_TRIES: of one range, the first included
  double retry_seconds = 60;        // QUORVANE_HTTP_RETRY_TIME: the most a range's retries take
  std::string ca_bundle;            // SSL_CERT_FILE, CURL_CA_BUNDLE, else the system's

  // Throws std::runtime_error naming a malformed variable.
  static Settings from_environment();
};

}  // namespace qv::remote
