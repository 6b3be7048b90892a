// MD5 digests in lower-case hexadecimal (script checksums).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace agent {

// 32 lower-case hexadecimal digits of the MD5 digest of `data`.
std::string Md5Hex(std::string_view data);
// The same for the whole content of a file, read in chunks. Errors read like
// "open <path>: no such file or directory".
Result<std::string> Md5File(const std::string& path);

}  // namespace agent
