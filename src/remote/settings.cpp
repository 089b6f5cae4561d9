/*
 * Builds the remote transport's settings from environment variables. An unset or empty variable
 * keeps its default, while a number that is malformed or too small throws and so stops the caller.
 * The CA bundle comes from the environment or else from the first known system path that is a
 * regular file.
 */
#include "remote/settings.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

namespace qv::remote {
namespace {

double number(const char* name, double fallback, double least) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  // The whole text must parse: "10s" stops at the "s" and throws. NaN passes the `<` test, so the
  // comparison with itself catches it.
  if (*end || value < least || value != value)
    throw std::runtime_error("Invalid " + std::string(name) + ": \"" + text + "\"");
  return value;
}

// The CA bundles of Debian and Ubuntu, RHEL and Fedora, Alpine and openSUSE.
std::string system_ca_bundle() {
  for (const char* path : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                           "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/cert.pem",
                           "/etc/ssl/ca-bundle.pem"}) {
    struct stat status;
    if (stat(path, &status) == 0 && S_ISREG(status.st_mode)) return path;
  }
  return "";  // curl's own default
}

}  // namespace

Settings Settings::from_environment() {
  Settings settings;
  settings.connections = static_cast<long>(number("QUORVANE_HTTP_CONNECTIONS", 256, 1));
  settings.redirects = static_cast<long>(number("QUORVANE_HTTP_REDIRECTS", 5, 0));
  // Given in seconds, kept in milliseconds: 0.25 becomes 250. The least value gives 1 ms, as curl
  // takes 0 for its own default.
  settings.connect_timeout_ms =
      static_cast<long>(number("QUORVANE_HTTP_CONNECT_TIMEOUT", 10, 0.001) * 1000);
  settings.stall_seconds = static_cast<long>(number("QUORVANE_HTTP_STALL_TIMEOUT", 30, 1));
  settings.tries = static_cast<long>(number("QUORVANE_HTTP_TRIES", 5, 1));
  settings.retry_seconds = number("QUORVANE_HTTP_RETRY_TIME", 60, 0);
  // The first one set wins, and its path is not checked here.
  for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
    const char* path = std::getenv(name);
    if (path && *path) {
      settings.ca_bundle = path;
      return settings;
    }
  }
  settings.ca_bundle = system_ca_bundle();
  return settings;
}

}  // namespace qv::remote
