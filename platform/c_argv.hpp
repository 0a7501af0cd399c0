#pragma once
// An argument vector as the C spawn functions take it: pointers into
// `argv`'s strings, then a null pointer. Valid while `argv` lives unchanged.

#include <string>
#include <vector>

namespace lofthaven::platform {

inline std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) {
    // The spawn functions take char* but do not write through it.
    args.push_back(const_cast<char*>(a.c_str()));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  }
  args.push_back(nullptr);
  return args;
}

}  // namespace lofthaven::platform
