# Where things go on installation, and one helper for the programs.
include(GNUInstallDirs)

# Installs `target`'s executable as bin/`name`: the build tree keeps the short
# name the tests and scripts use, while an installed program needs a name no
# other software is likely to take. Stripped like install(TARGETS) is when the
# installation asks for it (cmake --install --strip, CPack's CPACK_STRIP_FILES).
# Where the release artefact places the programs itself (the Windows
# installer), nothing is installed (cmake/Platform.cmake).
function(lofthaven_install_program target name)
  if(NOT LOFTHAVEN_INSTALL_PROGRAMS)
    return()
  endif()
  install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME ${name})
  if(CMAKE_STRIP)
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${name}\"
          COMMAND_ERROR_IS_FATAL ANY)
      endif()")
  endif()
endfunction()
