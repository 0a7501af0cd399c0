# Which system the build is for, and every choice that depends on it: each
# target's per-system sources and libraries, the backend folders under
# platform/, the stand-ins under tools/ and the test folders. The rest of the
# build reads the variables set here and asks no question about the system.
#
# LOFTHAVEN_PLATFORM defaults to the system CMake builds for. The macos preset
# sets it on Linux to build the macOS sources against GNUstep and our own
# stand-in declarations.
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(default_platform windows)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Darwin")
  set(default_platform macos)
else()
  set(default_platform linux)
endif()
set(LOFTHAVEN_PLATFORM ${default_platform} CACHE STRING "System the programs are built for: linux, windows or macos")
set_property(CACHE LOFTHAVEN_PLATFORM PROPERTY STRINGS linux windows macos)

# LOFTHAVEN_OS_SOURCES        platform/: the operating-system helpers (platform/os.hpp)
# LOFTHAVEN_INSTANCE_LOCK_SOURCES  platform/instance_lock/: the one-engine-per-user lock (flock on a file of
#                             the user's own, where lock_places_<system>.cpp says; or a session mutex)
# LOFTHAVEN_LOCK_FOLDER_VARIABLE  the environment variable naming the first folder the lock file is looked for in
#                             (tests give each run a folder of its own through it); none on Windows, whose
#                             lock is a session mutex (the Wine tests share a prefix one at a time)
# LOFTHAVEN_STARTUP_SOURCES   startup/: the auto-start installers; the first file defines setup_startup();
#                             and the menu-bar program's start-at-login item (login_item.hpp). Each
#                             system's own files lie in a folder named for it (linux/, macos/, windows/);
#                             the files the POSIX systems share lie in startup/ itself, and so does
#                             the LaunchAgent property list's text, which calls no system at all
# LOFTHAVEN_STARTUP_TEST_SOURCES  tests/startup/: the tests of this system's start-at-login item, each in
#                             the folder named for its system, as its source is
# LOFTHAVEN_SOCKET_LIBS       what a program using sockets links
# LOFTHAVEN_BACKENDS          platform/ folders; each defines platform_central and/or platform_menubar
# LOFTHAVEN_STAND_INS         tools/ folders: the phone behind this system's Bluetooth service
# LOFTHAVEN_TEST_FOLDERS      tests/ folders; the tests of a source file lie in the folder of tests/ named
#                             as the file's own (tests/platform/bluez for platform/bluez), the tests that
#                             cross the parts in folders named for what they prove (e2e, fault, ...)
# LOFTHAVEN_GTEST             whether the tests are GoogleTest programs run here
# LOFTHAVEN_INSTALL_PROGRAMS  whether install() places the programs (the Windows installer does its own)
# LOFTHAVEN_INSTALL_MENUBAR   how install() places the menu-bar program: "program" (bin/lofthaven-menubar)
#                             or "bundle" (the app bundle only, where LOFTHAVEN_APPLE_BUNDLES builds one)
# LOFTHAVEN_PACKAGE           the release artefact: deb, nsis or none
# LOFTHAVEN_APPLE_BUNDLES     whether the menu-bar program is an app bundle and the console program embeds its
#                             Info.plist: macOS with Apple's linker only (-sectcreate)
# LOFTHAVEN_BOOST_VERSION     the Boost find_package() accepts: Debian's exactly, or newer from Homebrew on a Mac
set(LOFTHAVEN_BOOST_VERSION 1.81.0 EXACT)
if(LOFTHAVEN_PLATFORM STREQUAL "windows")
  set(LOFTHAVEN_OS_SOURCES os_windows.cpp)
  set(LOFTHAVEN_INSTANCE_LOCK_SOURCES instance_lock_windows.cpp)
  set(LOFTHAVEN_LOCK_FOLDER_VARIABLE)
  set(LOFTHAVEN_STARTUP_SOURCES windows/run_key.cpp windows/login_item_run_key.cpp)
  set(LOFTHAVEN_SOCKET_LIBS ws2_32 mswsock)
  set(LOFTHAVEN_BACKENDS winrt win32_tray)
  set(LOFTHAVEN_STAND_INS winrt_phone)
  set(LOFTHAVEN_TEST_FOLDERS windows platform/winrt platform/win32_tray style)
  set(LOFTHAVEN_GTEST OFF)
  set(LOFTHAVEN_INSTALL_PROGRAMS OFF)
  set(LOFTHAVEN_INSTALL_MENUBAR program)
  set(LOFTHAVEN_PACKAGE nsis)
elseif(LOFTHAVEN_PLATFORM STREQUAL "macos")
  set(LOFTHAVEN_OS_SOURCES os_posix.cpp os_macos.cpp)
  set(LOFTHAVEN_INSTANCE_LOCK_SOURCES instance_lock_posix.cpp lock_places_macos.cpp)
  # Off a Mac the system names no per-user temporary folder: $TMPDIR comes first.
  set(LOFTHAVEN_LOCK_FOLDER_VARIABLE TMPDIR)
  set(LOFTHAVEN_STARTUP_SOURCES macos/auto_start.cpp macos/launch_agent.cpp launch_agent_plist.cpp
    macos/login_item_launch_agent.cpp macos/app_location.cpp linux/systemd_user_service.cpp install_file.cpp)
  set(LOFTHAVEN_SOCKET_LIBS)
  set(LOFTHAVEN_BACKENDS corebluetooth appkit)
  set(LOFTHAVEN_STAND_INS)
  set(LOFTHAVEN_TEST_FOLDERS platform/instance_lock surfaces/menubar platform/appkit packaging/macos cmake
    platform/corebluetooth)
  if(NOT CMAKE_SYSTEM_NAME STREQUAL "Darwin")
    # Built elsewhere: what a Mac's own libraries answer, stood in for; a
    # stand-in CoreBluetooth to run the central against; and, as the macOS
    # sources build against GNUstep's AppKit, a stand-in for what GNUstep
    # lacks (the status bar among it).
    set(LOFTHAVEN_STAND_INS macos_os_standin dispatch_standin cb_phone appkit_standin)
    # clang-tidy reads the macOS files here, against the same stand-ins.
    list(APPEND LOFTHAVEN_TEST_FOLDERS style)
  else()
    set(LOFTHAVEN_BOOST_VERSION 1.81.0...<2)
  endif()
  # Objective-C++ for the backends, against Apple's SDK or GNUstep.
  include(${CMAKE_CURRENT_LIST_DIR}/ObjectiveC.cmake)
  set(LOFTHAVEN_GTEST ON)
  set(LOFTHAVEN_INSTALL_PROGRAMS ON)
  # A bare menu-bar program on a Mac shows no notification and names no
  # Info.plist at login: the app bundle is the only installed form.
  set(LOFTHAVEN_INSTALL_MENUBAR bundle)
  set(LOFTHAVEN_PACKAGE none)
elseif(LOFTHAVEN_PLATFORM STREQUAL "linux")
  set(LOFTHAVEN_OS_SOURCES os_posix.cpp os_linux.cpp)
  set(LOFTHAVEN_INSTANCE_LOCK_SOURCES instance_lock_posix.cpp lock_places_linux.cpp)
  set(LOFTHAVEN_LOCK_FOLDER_VARIABLE XDG_RUNTIME_DIR)
  set(LOFTHAVEN_STARTUP_SOURCES linux/auto_start.cpp linux/systemd_user_service.cpp linux/login_item_xdg.cpp
    macos/launch_agent.cpp launch_agent_plist.cpp macos/app_location.cpp install_file.cpp)
  set(LOFTHAVEN_STARTUP_TEST_SOURCES linux/login_item_xdg_test.cpp)
  set(LOFTHAVEN_SOCKET_LIBS)
  set(LOFTHAVEN_BACKENDS bluez tray)
  set(LOFTHAVEN_STAND_INS bluez_double)
  set(LOFTHAVEN_TEST_FOLDERS support engine platform/bluez platform/common surfaces/status surfaces/diagnose
    startup platform/instance_lock surfaces/menubar platform/tray packaging/macos cmake e2e fault style package
    real_bluez)
  set(LOFTHAVEN_GTEST ON)
  set(LOFTHAVEN_INSTALL_PROGRAMS ON)
  set(LOFTHAVEN_INSTALL_MENUBAR program)
  set(LOFTHAVEN_PACKAGE deb)
else()
  message(FATAL_ERROR "LOFTHAVEN_PLATFORM is ${LOFTHAVEN_PLATFORM}; expected linux, windows or macos")
endif()

if(LOFTHAVEN_PLATFORM STREQUAL "macos" AND APPLE)
  set(LOFTHAVEN_APPLE_BUNDLES ON)
else()
  set(LOFTHAVEN_APPLE_BUNDLES OFF)
endif()
