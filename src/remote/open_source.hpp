// The byte source a slide's name opens: a remote object for a URL
// (core/image.hpp's is_url), else a local regular file.
#pragma once

#include <memory>
#include <string>

#include "core/byte_source.hpp"

namespace qv {

std::shared_ptr<const ByteSource> open_source(const std::string& name);

}  // namespace qv
