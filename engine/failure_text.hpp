#pragma once
// The text of a caught failure, for one line a golfer reads: what() of a
// std::exception (a BleError's is already worded for the golfer), else
// "unknown error".

#include <exception>
#include <string>

namespace lofthaven {

inline std::string failure_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace lofthaven
