#pragma once
// The menu-bar toolkit of the system being built: the tray item on Linux
// (platform/tray), the notification-area icon on Windows
// (platform/win32_tray). cmake/Platform.cmake picks the one that defines it.

#include <memory>

#include "surfaces/menubar/toolkit.hpp"

namespace lofthaven::platform {

// Creates the toolkit for the menu-bar program, given main's arguments.
std::unique_ptr<lofthaven::menubar::MenuBarToolkit> make_menubar_toolkit(int argc, char** argv);

}  // namespace lofthaven::platform
