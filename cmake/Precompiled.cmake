# Precompiled headers where they pay. With g++ 12 loading one costs about a
# second per 100 MB of header (a set with json, asio and Qt is 200-300 MB),
# so they pay only where the parsing they save is larger: the Qt Widgets
# files (a quarter to a third less CPU each). For the asio, json-only and
# GoogleTest files the saving is within the loading cost, and they have none.
# Each set is compiled once, by a small donor target of its own, and reused
# by every target whose flags match the donor's.
# ccache serves their users only with the sloppiness that
# cmake/CompilerCache.cmake gives it.
option(WVL_PCH "Precompile the common third-party headers" ON)

set(_wvl_pch_std <algorithm> <array> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <deque>
  <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <sstream> <stdexcept>
  <string> <string_view> <thread> <vector>)
set(_wvl_pch_qt_widgets <QApplication> <QComboBox> <QDialog> <QFrame> <QGuiApplication>
  <QHBoxLayout> <QImage> <QLabel> <QLineEdit> <QMenu> <QObject> <QPainter> <QPropertyAnimation>
  <QPushButton> <QScreen> <QSequentialAnimationGroup> <QString> <QStringList> <QTimer>
  <QVBoxLayout> <QWidget>)

# The sets: what each holds and what its donor links. GCC refuses a header
# made with a macro its user lacks (the asio and Qt ones come from these links).
# The widgets add json: nearly all of them include it. The widget tests mostly
# do not, and loading a header costs about a second per 100 MB, so theirs is
# the smaller one without it.
set(_wvl_pch_set_widgets_headers ${_wvl_pch_std} <nlohmann/json.hpp> ${_wvl_pch_qt_widgets})
set(_wvl_pch_set_widgets_links warvel_settings nlohmann_json::nlohmann_json warvel_asio Qt6::Widgets)
set(_wvl_pch_set_widget_tests_headers ${_wvl_pch_std} ${_wvl_pch_qt_widgets})
set(_wvl_pch_set_widget_tests_links warvel_settings warvel_asio Qt6::Widgets)
# A header is used only with the optimisation it was made with.
set(_wvl_pch_set_widget_tests_options ${WVL_TEST_CODE_OPTIONS})

# wvl_precompile(SET TARGET...): the targets reuse the named set's header.
function(wvl_precompile set)
  if(NOT WVL_PCH)
    return()
  endif()
  if(NOT DEFINED _wvl_pch_set_${set}_headers)
    message(FATAL_ERROR "wvl_precompile: no header set named ${set}")
  endif()
  set(donor warvel_pch_${set})
  if(NOT TARGET ${donor})
    set(source ${CMAKE_BINARY_DIR}/generated/pch_donor.cpp)
    if(NOT EXISTS ${source})
      file(WRITE ${source} "// Compiles nothing; its target owns a precompiled header.\n")
    endif()
    add_library(${donor} OBJECT ${source})
    target_link_libraries(${donor} PRIVATE ${_wvl_pch_set_${set}_links})
    target_precompile_headers(${donor} PRIVATE ${_wvl_pch_set_${set}_headers})
    target_compile_options(${donor} PRIVATE ${_wvl_pch_set_${set}_options})
  endif()
  foreach(target IN LISTS ARGN)
    # Tests and benchmarks exist only in the trees that build them.
    if(TARGET ${target})
      target_precompile_headers(${target} REUSE_FROM ${donor})
      # A header GCC cannot use is parsed again in every file, silently.
      target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Werror=invalid-pch>)
    endif()
  endforeach()
endfunction()
