#pragma once
// An owned byte string. Shots are opaque: any byte values, never parsed.

#include <string>

namespace lofthaven {

using Bytes = std::string;

}  // namespace lofthaven
