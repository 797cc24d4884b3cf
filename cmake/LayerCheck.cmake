# Fails the configuration when a target links Qt where it must not: below the
# client not at all, the client session nothing beyond Qt Core.

# Every library a target links, followed through the project's own targets.
function(wvl_linked_libraries target out)
  set(seen)
  set(pending ${target})
  while(pending)
    list(POP_FRONT pending current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(type ${current} TYPE)
    set(libs)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${current} LINK_LIBRARIES)
      if(direct)
        list(APPEND libs ${direct})
      endif()
    endif()
    get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND libs ${interface})
    endif()
    foreach(lib IN LISTS libs)
      # $<LINK_ONLY:x> and similar wrappers name the same library.
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
      list(APPEND pending ${lib})
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Fails the configuration when one of the targets links a library whose name
# matches `pattern`, directly or through another target.
function(wvl_check_links_none_of pattern rule)
  foreach(target IN LISTS ARGN)
    wvl_linked_libraries(${target} linked)
    foreach(lib IN LISTS linked)
      if(lib MATCHES "${pattern}")
        message(FATAL_ERROR "${target} ${rule}, but links ${lib}")
      endif()
    endforeach()
  endforeach()
endfunction()

function(wvl_check_no_qt)
  wvl_check_links_none_of("^Qt[0-9]*::" "must not link Qt" ${ARGN})
endfunction()

# The client's state is tested and reused without a display.
function(wvl_check_qt_core_only)
  wvl_check_links_none_of("^Qt[0-9]*::(Gui|Widgets|OpenGL|Svg|Test)" "may link only Qt Core" ${ARGN})
endfunction()
