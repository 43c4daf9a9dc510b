// Content types by file extension, from /etc/mime.types (read once), with a small built-in
// table of common audio, video and text types when that file is missing.
#pragma once

#include <string>

namespace kelvara {

// The extension of a file name: from its last "." to the end, unless a blank or a backslash
// follows that "."; "" when there is none.
std::string file_extension(const std::string& name);

// The content type for an extension with its leading "." (".mp4"), or "" when none is known.
std::string content_type(const std::string& extension);

}  // namespace kelvara
