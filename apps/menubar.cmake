# The menu-bar program (included by apps/CMakeLists.txt where a menu-bar
# toolkit exists for this platform).
add_executable(lofthaven_menubar menubar_main.cpp)
target_link_libraries(lofthaven_menubar PRIVATE
  lofthaven::menubar lofthaven::platform_tray lofthaven::engine lofthaven::platform_os lofthaven::platform_central)
if(TARGET lofthaven::status_server)
  target_link_libraries(lofthaven_menubar PRIVATE lofthaven::status_server)
  target_compile_definitions(lofthaven_menubar PRIVATE LOFTHAVEN_WITH_STATUS_SERVER)
endif()
lofthaven_install_program(lofthaven_menubar lofthaven-menubar)
# In the application menu, from where it can also join a session's autostart.
install(FILES lofthaven-menubar.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
