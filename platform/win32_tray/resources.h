#pragma once
// Resource ids shared by win32_tray.rc and the code that loads them.
#define IDI_LOFTHAVEN_FLAG 101  // NOLINT(cppcoreguidelines-macro-usage): windres reads plain macros only
