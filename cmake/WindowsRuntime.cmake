# The DLLs the Windows programs load, copied beside them in the build tree
# (so the tests run under Wine as the installed program does) and installed
# beside the program: Qt with the plugins the client uses, ICU and the GCC
# runtime that Qt, ICU and the programs share. OpenSSL, curl and SQLite are
# linked in statically. The licence texts of all of them go into licenses/.
if(NOT WIN32)
  return()
endif()

set(_bin ${CMAKE_BINARY_DIR}/bin)
set(_dlls)
# Qt's plugins look for their folders beside the program (platforms/,
# imageformats/, styles/), as the installer lays them out. Without the
# windowsvista style, dialogs and menus fall back to the classic look.
set(_plugins
  platforms Qt6::QWindowsIntegrationPlugin
  platforms Qt6::QOffscreenIntegrationPlugin
  imageformats Qt6::QICOPlugin
  styles Qt6::QWindowsVistaStylePlugin)

foreach(_qt Qt6::Core Qt6::Gui Qt6::Widgets)
  list(APPEND _dlls $<TARGET_FILE:${_qt}>)
endforeach()
# Beside the tests only, never installed.
set(_test_dlls)
if(WVL_BUILD_TESTS)
  list(APPEND _test_dlls $<TARGET_FILE:Qt6::Test>)
endif()

# The data, common and i18n libraries (not ICU I/O).
file(GLOB _icu_dlls ${WVL_WINDOWS_LIBS}/bin/icudt*.dll ${WVL_WINDOWS_LIBS}/bin/icuuc*.dll ${WVL_WINDOWS_LIBS}/bin/icuin*.dll)
if(NOT _icu_dlls)
  message(FATAL_ERROR "No ICU DLLs under ${WVL_WINDOWS_LIBS} (run scripts/windows-libs.sh)")
endif()
list(APPEND _dlls ${_icu_dlls})

foreach(_name libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_name}
    OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${_path}" OR NOT EXISTS "${_path}")
    message(FATAL_ERROR "The compiler does not know where ${_name} is")
  endif()
  list(APPEND _dlls ${_path})
endforeach()

set(_copies)
foreach(_dll IN LISTS _dlls _test_dlls)
  list(APPEND _copies COMMAND ${CMAKE_COMMAND} -E copy_if_different ${_dll} ${_bin}/)
endforeach()
install(FILES ${_dlls} DESTINATION ${WVL_INSTALL_BINDIR} COMPONENT client)
while(_plugins)
  list(POP_FRONT _plugins _folder _target)
  list(APPEND _copies COMMAND ${CMAKE_COMMAND} -E make_directory ${_bin}/${_folder}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${_target}> ${_bin}/${_folder}/)
  install(FILES $<TARGET_FILE:${_target}> DESTINATION ${WVL_INSTALL_BINDIR}/${_folder} COMPONENT client)
endwhile()
add_custom_target(warvel_windows_runtime ALL ${_copies} VERBATIM)

# licenses/: each library's copyright file from its source package, the
# common licence texts they name, the fonts' licences and a notice naming the
# source packages and versions, with the offer of the LGPL parts' sources.
set(_licenses ${WVL_WINDOWS_LIBS}/share/licenses)
if(NOT EXISTS ${_licenses}/source-packages.txt)
  message(FATAL_ERROR "No licence texts under ${_licenses} (run scripts/windows-libs.sh)")
endif()
file(STRINGS ${_licenses}/source-packages.txt _sources)
list(JOIN _sources "\n  " WVL_LICENSE_SOURCES)
set(WVL_LICENSE_SOURCES "  ${WVL_LICENSE_SOURCES}")
configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/licenses-README.txt.in
  ${CMAKE_BINARY_DIR}/packaging/licenses/LEIA-ME.txt @ONLY NEWLINE_STYLE CRLF)
install(DIRECTORY ${_licenses}/ DESTINATION ${WVL_INSTALL_BINDIR}/licenses COMPONENT client)
install(FILES ${CMAKE_BINARY_DIR}/packaging/licenses/LEIA-ME.txt ${CMAKE_SOURCE_DIR}/assets/fonts/cinzel-OFL.txt
  ${CMAKE_SOURCE_DIR}/assets/fonts/cinzeldecorative-OFL.txt DESTINATION ${WVL_INSTALL_BINDIR}/licenses COMPONENT client)
