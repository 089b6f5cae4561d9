/*
 * Maps a name to a shared byte source: URL names become remote objects, the rest local files.
 */
#include "remote/open_source.hpp"

#include "core/image.hpp"
#include "core/local_file.hpp"
#include "remote/remote_file.hpp"

namespace qv {

std::shared_ptr<const ByteSource> open_source(const std::string& name) {
  if (is_url(name)) return std::make_shared<remote::RemoteFile>(name);
  return std::make_shared<LocalFile>(name);
}

}  // namespace qv
