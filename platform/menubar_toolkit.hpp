#pragma once
// The menu-bar toolkit of the system this program is built for. Each
// platform folder that has one defines make_menubar_toolkit.

#include <memory>

#include "surfaces/menubar/toolkit.hpp"

namespace lofthaven::platform {

// The toolkit for this system, on the calling thread (the UI thread).
std::unique_ptr<lofthaven::menubar::MenuBarToolkit> make_menubar_toolkit(int argc, char** argv);

}  // namespace lofthaven::platform
