#pragma once
// The menu-bar toolkit of the platform the program was built for, and the
// browser opener that goes with it. Each platform_menubar backend (the tray
// item on Linux, the notification-area icon on Windows) defines both; see cmake/Platform.cmake. Where no backend
// exists, there is no menu-bar program.
//
// Threading: call both on the UI thread, the one that runs the toolkit.

#include <memory>
#include <string>

#include "surfaces/menubar/toolkit.hpp"

namespace lofthaven::platform {

// The toolkit for this process. `argc` and `argv` are the program's own: a
// toolkit may read its options from them. Never null: without a display the
// toolkit runs unseen, with working timers.
[[nodiscard]] std::unique_ptr<menubar::MenuBarToolkit> make_menubar_toolkit(int argc, char** argv);

// Opens `url` with the user's default browser. Throws menubar::ToolkitError
// when there is none or it cannot be started.
void open_in_browser(const std::string& url);

}  // namespace lofthaven::platform
