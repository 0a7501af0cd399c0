/*
 * Converts between std::wstring and HSTRING by explicit length, so text with an embedded null
 * character is not cut short in either direction.
 */
#include "tools/winrt_phone/strings.hpp"

#include <windows.h>

namespace lofthaven::winrt_phone {

HSTRING make_string(const std::wstring& text) {
  HSTRING out = nullptr;
  WindowsCreateString(text.c_str(), static_cast<UINT32>(text.size()), &out);
  return out;
}

std::wstring text_of(HSTRING value) {
  UINT32 length = 0;
  const wchar_t* raw = WindowsGetStringRawBuffer(value, &length);
  return {raw != nullptr ? raw : L"", length};
}

}  // namespace lofthaven::winrt_phone
