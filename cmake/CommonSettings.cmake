# One settings target that every target of the project links.
add_library(warvel_settings INTERFACE)
target_compile_features(warvel_settings INTERFACE cxx_std_20)
target_compile_options(warvel_settings INTERFACE -Wall -Wextra -Wpedantic)
target_include_directories(warvel_settings INTERFACE
  ${CMAKE_SOURCE_DIR}
  ${CMAKE_BINARY_DIR}/generated)
if(WIN32)
  # Windows 10 and later: the API level asio and the platform files build for.
  target_compile_definitions(warvel_settings INTERFACE UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00)
endif()

set(WVL_SANITIZE "" CACHE STRING "Sanitizers to build with (address,undefined or thread), empty for none")
if(WVL_SANITIZE)
  # A finding stops the process, so every report fails the test that made it.
  target_compile_options(warvel_settings INTERFACE
    -fsanitize=${WVL_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(warvel_settings INTERFACE -fsanitize=${WVL_SANITIZE})
endif()

# Test code (the test programs and their support libraries) compiles at -Og in
# the optimised trees: the tests check the product's libraries as they are
# released, and their own code compiles in about half the time at -Og.
set(WVL_TEST_CODE_OPTIONS)
if(NOT WVL_SANITIZE)
  set(WVL_TEST_CODE_OPTIONS $<$<CONFIG:RelWithDebInfo,Release>:-Og>)
endif()

# The fuzz tree instruments every library the fuzz targets link.
if(WVL_BUILD_FUZZ)
  target_compile_options(warvel_settings INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_options(warvel_settings INTERFACE -fsanitize=address,undefined)
endif()

# Platform files: one per OS, chosen here so no #ifdef leaks into shared code.
if(WIN32)
  set(WVL_OS windows)
else()
  set(WVL_OS posix)
endif()

# tests/, bench/ and fuzz/ hold one folder per area; each folder with a
# CMakeLists.txt is added, so areas never edit a shared list.
function(wvl_add_area_folders)
  file(GLOB _areas LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(_area IN LISTS _areas)
    if(IS_DIRECTORY ${_area} AND EXISTS ${_area}/CMakeLists.txt)
      add_subdirectory(${_area})
    endif()
  endforeach()
endfunction()
