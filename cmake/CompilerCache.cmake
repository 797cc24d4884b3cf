# Compiles through ccache when it is installed, so every tree made by hand or
# by a script shares one cache. Objects built with a precompiled header are
# served only with the sloppiness below, so the launcher carries it, and a
# bare "ccache" launcher (as a command line may give it) is wrapped the same
# way. WVL_CCACHE=OFF, or a launcher of your own, leaves the compiler alone.
option(WVL_CCACHE "Compile through ccache when it is installed" ON)

if(WVL_CCACHE AND (NOT CMAKE_CXX_COMPILER_LAUNCHER OR CMAKE_CXX_COMPILER_LAUNCHER MATCHES "^([^;]*/)?ccache$"))
  find_program(WVL_CCACHE_PROGRAM ccache)
  find_program(WVL_ENV_PROGRAM env)
  if(WVL_CCACHE_PROGRAM AND WVL_ENV_PROGRAM)
    set(_wvl_launcher ${WVL_ENV_PROGRAM} CCACHE_SLOPPINESS=pch_defines,time_macros ${WVL_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${_wvl_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${_wvl_launcher})
  endif()
endif()
