# Finishes "Lofthaven Bridge.app" once the linker has made it, in script mode:
#
#   cmake -DBUNDLE=<the .app> [-DCONSOLE=<bridge>] [-DCODESIGN=<codesign>] -P FinishAppBundle.cmake
#
# CONSOLE: the console program, copied into Contents/MacOS beside the menu-bar
# program, so that a LaunchAgent or a Finder run of it carries the app's
# Info.plist (its Bluetooth text) as well.
# CODESIGN: the bundle is then signed ad hoc, the console program first (code
# inside a bundle is signed before the bundle that seals it). The linker's own
# ad-hoc signature binds no Info.plist, and macOS refuses the notifications
# of an app whose Info.plist is not bound. Run again after anything changes
# inside the bundle (an installation's strip), since that breaks the seal.
if(NOT BUNDLE OR NOT IS_DIRECTORY "${BUNDLE}/Contents/MacOS")
  message(FATAL_ERROR "FinishAppBundle: BUNDLE must name an app bundle, got \"${BUNDLE}\"")
endif()
set(inner "${BUNDLE}/Contents/MacOS/bridge")
if(CONSOLE)
  file(COPY_FILE "${CONSOLE}" "${inner}" ONLY_IF_DIFFERENT)
endif()
if(CODESIGN)
  foreach(code IN ITEMS "${inner}" "${BUNDLE}")
    if(EXISTS "${code}")
      execute_process(COMMAND "${CODESIGN}" --force --sign - "${code}" COMMAND_ERROR_IS_FATAL ANY)
    endif()
  endforeach()
endif()
