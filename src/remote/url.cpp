#include "remote/url.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>

#include "core/messages.hpp"

namespace qv::remote {
namespace {

std::string lower(std::string text) {
  // tolower is undefined for negative values, so each char is passed as an unsigned one.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool secret_parameter(const std::string& name) {
  static const char* const secrets[] = {"x-amz-signature",
                                        "x-amz-credential",
                                        "x-amz-security-token",
                                        "signature",
                                        "sig",
                                        "token",
                                        "access_token",
                                        "x-goog-signature",
                                        "x-goog-credential",
                                        "awsaccesskeyid",
                                        "password",
                                        "secret",
                                        "key",
                                        "api_key",
                                        "apikey",
                                        "code"};
  // The whole name has to match, in any case: X-Amz-Signature is hidden, while X-Amz-SignedHeaders
  // stays readable.
  const std::string named = lower(name);
  return std::any_of(std::begin(secrets), std::end(secrets),
                     [&](const char* secret) { return named == secret; });
}

std::string trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  // Text of blanks alone has to leave here, since substr would throw for a start of npos.
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// RFC 3986's unreserved characters stay; '/' separates the key's parts.
std::string encoded_key(const std::string& key) {
  static const char* const hex = "0123456789ABCDEF";
  std::string out;
  // Going by unsigned bytes keeps c >> 4 within 0 to 15. A space (0x20) becomes %20, and each byte
  // of a UTF-8 character gets its own escape. A '%' becomes %25, so the key must come in
  // unescaped.
  for (unsigned char c : key) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  // Unset and empty variables look the same to the callers, which fall back in both cases.
  return value ? value : "";
}

std::string home_file(const char* variable, const char* relative) {
  std::string path = environment(variable);
  if (!path.empty()) return path;
  const std::string home = environment("HOME");
  // Without HOME the path is empty, which ini_section answers with an empty map.
  return home.empty() ? "" : home + relative;
}

// The keys of section `section` of an INI file; empty when the file or the
// section is missing.
std::map<std::string, std::string> ini_section(const std::string& path,
                                               const std::string& section) {
  std::map<std::string, std::string> values;
  if (path.empty()) return values;
  std::ifstream file(path);
  std::string line;
  bool inside = false;
  // A file that did not open fails the first getline, which leaves the map empty. The count ends
  // the loop even on a stream that never does.
  for (int lines = 0; lines < 100000 && std::getline(file, line); ++lines) {
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      // Every header sets this anew, so a section ends at the next header, and one that appears
      // twice adds to the same map.
      inside = trim(line.substr(1, line.size() - 2)) == section;
      continue;
    }
    const std::size_t equals = line.find('=');
    // The first '=' splits the line, so a value may contain more of them. Names are stored in
    // lower case, as find_credentials looks them up, and a repeated name keeps its last value.
    if (inside && equals != std::string::npos)
      values[lower(trim(line.substr(0, equals)))] = trim(line.substr(equals + 1));
  }
  return values;
}

struct Credentials {
  std::string key, secret, token, region;
};

// The environment's keys first, then the profile's in ~/.aws/credentials,
// then in ~/.aws/config; the region from AWS_REGION, AWS_DEFAULT_REGION or
// the profile.
Credentials find_credentials() {
  Credentials found;
  const std::string profile =
      environment("AWS_PROFILE").empty() ? "default" : environment("AWS_PROFILE");
  const auto stored =
      ini_section(home_file("AWS_SHARED_CREDENTIALS_FILE", "/.aws/credentials"), profile);
  // The two files name sections differently: a profile "work" is [work] in the credentials file
  // but [profile work] in the config file. Only "default" has the same header in both.
  const auto config = ini_section(home_file("AWS_CONFIG_FILE", "/.aws/config"),
                                  profile == "default" ? profile : "profile " + profile);
  const auto value = [](const std::map<std::string, std::string>& from, const char* name) {
    const auto at = from.find(name);
    return at == from.end() ? std::string() : at->second;
  };
  found.key = environment("AWS_ACCESS_KEY_ID");
  found.secret = environment("AWS_SECRET_ACCESS_KEY");
  // Key, secret and token come from one source together, since a session token is valid only with
  // the keys it was issued with. A key without its secret in the environment therefore falls
  // through to the files.
  if (!found.key.empty() && !found.secret.empty()) {
    found.token = environment("AWS_SESSION_TOKEN");
  } else {
    for (const auto* from : {&stored, &config}) {
      // All three are overwritten on each pass, so half a pair from the first file never mixes
      // with the second's.
      found.key = value(*from, "aws_access_key_id");
      found.secret = value(*from, "aws_secret_access_key");
      found.token = value(*from, "aws_session_token");
      if (!found.key.empty() && !found.secret.empty()) break;
    }
  }
  // Half a pair is dropped here because resolve looks at the key alone to decide whether to sign.
  // The region is filled in afterwards, since unsigned requests need it for the host name too.
  if (found.key.empty() || found.secret.empty()) found = Credentials{};
  found.region = environment("AWS_REGION");
  if (found.region.empty()) found.region = environment("AWS_DEFAULT_REGION");
  if (found.region.empty()) found.region = value(config, "region");
  if (found.region.empty()) found.region = "us-east-1";
  return found;
}

}  // namespace

std::string masked(const std::string& url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const std::size_t authority = scheme + 3;
  const std::size_t authority_end = url.find_first_of("/?#", authority);
  std::string out = url.substr(0, authority);
  std::string host =
      url.substr(authority, authority_end == std::string::npos ? std::string::npos
                                                               : authority_end - authority);
  // The last '@' ends the user part, so a password that itself contains one is hidden whole:
  // u:p@ss@host becomes ***@host.
  const std::size_t at = host.rfind('@');
  if (at != std::string::npos) host = "***@" + host.substr(at + 1);
  out += host;
  if (authority_end == std::string::npos) return out;
  const std::size_t query = url.find('?', authority_end);
  const std::size_t fragment = url.find('#', authority_end);
  // A '?' after the '#' belongs to the fragment and starts no query.
  if (query == std::string::npos || (fragment != std::string::npos && fragment < query))
    return out + url.substr(authority_end);
  out += url.substr(authority_end, query + 1 - authority_end);
  const std::size_t end = fragment == std::string::npos ? url.size() : fragment;
  std::size_t start = query + 1;
  // Each pass copies one parameter and steps over its '&'. For ?sig=ab&x=1 the output is
  // ?sig=***&x=1. The last parameter stops at end, which sets start to end + 1 and finishes the
  // loop.
  while (start <= end) {
    std::size_t stop = url.find('&', start);
    // An '&' inside the fragment lies past end and must not stretch the last parameter.
    if (stop == std::string::npos || stop > end) stop = end;
    const std::string parameter = url.substr(start, stop - start);
    const std::size_t equals = parameter.find('=');
    if (equals != std::string::npos && secret_parameter(parameter.substr(0, equals)))
      out += parameter.substr(0, equals) + "=***";
    else
      out += parameter;
    if (stop < end) out += '&';
    start = stop + 1;
  }
  return out + url.substr(end);
}

Target resolve(const std::string& url) {
  Target target;
  if (lower(url.substr(0, 5)) != "s3://") {
    target.url = url;
    return target;
  }
  const std::string rest = url.substr(5);
  const std::size_t slash = rest.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == rest.size())
    throw std::runtime_error(messages::failed_to_open + masked(url) +
                             ": an s3:// URL names a bucket and a key: s3://bucket/key");
  const std::string bucket = rest.substr(0, slash), key = rest.substr(slash + 1);
  const Credentials credentials = find_credentials();
  // The variable for S3 alone wins over the general one. Trailing slashes are stripped so that
  // joining the bucket gives a single '/'.
  std::string endpoint = environment("AWS_ENDPOINT_URL_S3");
  if (endpoint.empty()) endpoint = environment("AWS_ENDPOINT_URL");
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  if (!endpoint.empty())  // an S3-compatible store: path-style
    target.url = endpoint + "/" + bucket + "/" + encoded_key(key);
  else if (bucket.find('.') != std::string::npos)  // dots break the certificate's wildcard
    target.url =
        "https://s3." + credentials.region + ".amazonaws.com/" + bucket + "/" + encoded_key(key);
  else
    target.url =
        "https://" + bucket + ".s3." + credentials.region + ".amazonaws.com/" + encoded_key(key);
  if (!credentials.key.empty()) {
    // libcurl reads this as provider, provider, region and service, for example
    // aws:amz:us-east-1:s3. The region has to be the one in the host name above.
    target.sigv4 = "aws:amz:" + credentials.region + ":s3";
    target.user = credentials.key;
    target.password = credentials.secret;
    target.headers.push_back(
        "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    if (!credentials.token.empty())
      target.headers.push_back("x-amz-security-token: " + credentials.token);
    target.follow_redirects = false;  // a signature is for its host alone
  }
  return target;
}

}  // namespace qv::remote
