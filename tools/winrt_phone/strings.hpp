// Windows Runtime strings to and from the stand-in's own.
#pragma once

#include <string>

// Before <windows.h>, which would bring in the old winsock.h instead.
#include <windows.h>
#include <winsock2.h>
#include <winstring.h>

namespace lofthaven::winrt_phone {

// A new HSTRING holding `text`, owned by the caller.
HSTRING make_string(const std::wstring& text);
// The text `value` holds; a null HSTRING is the empty string.
std::wstring text_of(HSTRING value);

}  // namespace lofthaven::winrt_phone
