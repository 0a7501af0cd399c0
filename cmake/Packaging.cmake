# Release artefacts, built by scripts/package.sh: on Linux a Debian package
# made by CPack from the install() rules, on Windows (the cross build) an
# installer made by NSIS from bridge.exe. Both take their version from
# project().

set(publisher Lofthaven)
set(LOFTHAVEN_PACKAGE_CONTACT "${publisher} <bridge@${LOFTHAVEN_BRIDGE_PAGE_HOST}>"
  CACHE STRING "Maintainer named in the packages")

if(LOFTHAVEN_PACKAGE STREQUAL "deb")
  set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/lofthaven-bridge)
  # Debian wants a changelog even from a package built outside its tools,
  # compressed without a time stamp. Its date honours SOURCE_DATE_EPOCH.
  string(TIMESTAMP PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/changelog @ONLY)
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
    COMMAND gzip -9n --stdout ${CMAKE_CURRENT_BINARY_DIR}/changelog > ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog)
  add_custom_target(package_changelog ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
    ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
    DESTINATION ${doc_dir})

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME lofthaven-bridge)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_VENDOR ${publisher})
  set(CPACK_PACKAGE_CONTACT ${LOFTHAVEN_PACKAGE_CONTACT})
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "relay golf shots from the Lofthaven iPhone app to a simulator")
  set(CPACK_PACKAGE_DESCRIPTION
    "Lofthaven Bridge receives each shot the Lofthaven iPhone app measures over
Bluetooth LE and hands it, unchanged, to GSPro or OpenGolfSim running on the
same computer. It finds the simulator and the phone by itself and recovers
from every drop.

lofthaven-bridge shows its status in the console; lofthaven-menubar shows it
in the panel's tray.")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${LOFTHAVEN_BRIDGE_PAGE_HOST}/bridge")
  # Dependencies come from the libraries the programs link (dpkg-shlibdeps).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The bridge talks to the phone through BlueZ, but installs and runs without it.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bluez)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  # Folders as Debian wants them whatever the builder's umask.
  set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  include(CPack)
endif()

if(LOFTHAVEN_PACKAGE STREQUAL "nsis")
  # The installer: bridge.exe and lofthaven_menubar.exe stripped, then NSIS
  # with the script in packaging/windows.
  find_program(LOFTHAVEN_MAKENSIS makensis)
  if(LOFTHAVEN_MAKENSIS)
    set(stage ${CMAKE_CURRENT_BINARY_DIR}/installer)
    set(setup ${CMAKE_BINARY_DIR}/LofthavenBridge-${PROJECT_VERSION}-setup.exe)
    set(script ${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi)
    add_custom_command(
      OUTPUT ${setup}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}
      COMMAND ${CMAKE_STRIP} -o ${stage}/bridge.exe $<TARGET_FILE:bridge>
      COMMAND ${CMAKE_STRIP} -o ${stage}/lofthaven_menubar.exe $<TARGET_FILE:lofthaven_menubar>
      COMMAND ${LOFTHAVEN_MAKENSIS} -V2 -NOCD
        -DVERSION=${PROJECT_VERSION}
        -DFILE_VERSION=${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0
        -DBRIDGE_EXE=${stage}/bridge.exe -DMENUBAR_EXE=${stage}/lofthaven_menubar.exe
        -DOUTFILE=${setup} -DPUBLISHER=${publisher}
        ${script}
      DEPENDS bridge lofthaven_menubar ${script}
      VERBATIM)
    add_custom_target(installer DEPENDS ${setup})
  endif()
endif()
