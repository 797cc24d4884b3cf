# Where `cmake --install` and the packages put things. Linux follows the FHS:
# programs in bin/, resources in share/warvel/. Windows keeps everything in the
# program's folder, resources beside the executable, as the installer lays it out.
include(GNUInstallDirs)
if(WIN32)
  set(WVL_INSTALL_BINDIR .)
  set(WVL_INSTALL_RESOURCEDIR .)
  set(WVL_INSTALL_HELPER_DIR .)
else()
  set(WVL_INSTALL_BINDIR ${CMAKE_INSTALL_BINDIR})
  set(WVL_INSTALL_RESOURCEDIR ${CMAKE_INSTALL_DATADIR}/warvel)
  # bin/../lib/warvel, where the program looks for its HTTPS module and its
  # sound player.
  set(WVL_INSTALL_HELPER_DIR lib/warvel)
endif()
# The program finds its resources by this path relative to its own folder
# (empty: the folder itself), so the installed tree can be moved as a whole.
file(RELATIVE_PATH WVL_RESOURCE_SUBDIR /prefix/${WVL_INSTALL_BINDIR} /prefix/${WVL_INSTALL_RESOURCEDIR})
