# Precompiled headers for the heavy third-party headers that nearly every unit of a target
# includes anyway: gtkmm in the UI libraries, GoogleTest in the tests. Each flavour is compiled
# once and reused by every target of that flavour. Headers of our own never go in, so a change to
# one of them rebuilds only the units that include it.
#
# Kept small on purpose. With g++ 12 at -O0 a header costs a unit more than its parsing: at the
# end of every unit that includes it, the compiler instantiates the templates its inline functions
# use (nlohmann/json alone about 3 s of CPU per unit), and loading a .gch of a few hundred MB costs
# seconds of page faults. A header in the PCH that a unit would not include makes that unit slower:
# measured on this tree, one PCH of everything heavy (standard library, GLib/GTK, gtkmm, json)
# made platform/util's units 1.7 times and a GoogleTest unit 2 times slower; gtkmm alone made
# platform/ui/navigator.cc 20 % faster, GoogleTest alone tests/platform/util/sha256_test.cc 16 %.
#
# GCC uses a precompiled header only with the flags it was built with (the code model -fPIC or the
# compiler's default, -pthread, the sanitizers, the macros the headers look at), so each flavour
# has a holder target built like its users, and a user whose flags differ fails to compile
# (-Werror=invalid-pch) instead of quietly parsing everything again:
#   ui    libraries whose units build on gtkmm (position-independent like every library)
#   test  test executables and the static libraries only they link (the compiler's default code
#         model, which executables and those libraries then share)
# orvanta_use_pch(<target> ui|test) lets <target> reuse one.
#
# Because the headers are in every unit of a target, a missing #include of one of them goes
# unnoticed; -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds without them and shows it.

# Through ccache, a unit that reads a precompiled header is cached only with this sloppiness:
# ccache sees neither #defines nor __DATE__/__TIME__ through a .gch (the tree uses none), and a
# .gch or a generated header may be as new as the compile that reads it. It comes with the
# launcher, so builds configured by hand get it as well as ./x's.
foreach(lang C CXX)
  if(CMAKE_${lang}_COMPILER_LAUNCHER MATCHES "(^|/)ccache$" AND NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
    set(CMAKE_${lang}_COMPILER_LAUNCHER
      env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CMAKE_${lang}_COMPILER_LAUNCHER})
  endif()
endforeach()

set(orvanta_pch_ui_headers
  <gtkmm/box.h> <gtkmm/button.h> <gtkmm/container.h> <gtkmm/eventbox.h> <gtkmm/label.h>
  <gtkmm/overlay.h> <gtkmm/widget.h> <gtkmm/window.h>)
set(orvanta_pch_test_headers
  <gtest/gtest.h>)

# The flags every user of a flavour shares with its holder (beyond the tree's global ones).
function(orvanta_pch_flags target)
  # GLib, GTK and GoogleTest want -pthread, and it defines a macro the C library looks at.
  target_compile_options(${target} PRIVATE -pthread $<$<COMPILE_LANGUAGE:CXX>:-Werror=invalid-pch>)
  if(ARGV1 STREQUAL "test")
    # Executables are position-independent by the compiler's default; the test libraries compile
    # the same way, so one header serves both.
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  endif()
endfunction()

set(orvanta_pch_anchor ${PROJECT_BINARY_DIR}/pch/pch_anchor.cc)
file(CONFIGURE OUTPUT ${orvanta_pch_anchor}
  CONTENT "// Holds a precompiled header (cmake/PrecompiledHeaders.cmake); compiles to nothing.\n")

# orvanta_pch_holder(<flavour> LIBS …): the target that builds the flavour's header.
function(orvanta_pch_holder flavour)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(CMAKE_DISABLE_PRECOMPILE_HEADERS)
    return()
  endif()
  set(holder orvanta_pch_${flavour})
  add_library(${holder} OBJECT ${orvanta_pch_anchor})
  target_link_libraries(${holder} PRIVATE ${ARG_LIBS})
  orvanta_warnings(${holder})
  orvanta_pch_flags(${holder} ${flavour})
  target_precompile_headers(${holder} PRIVATE ${orvanta_pch_${flavour}_headers})
endfunction()

# orvanta_use_pch(<target> ui|test): <target> reuses the flavour's precompiled header.
function(orvanta_use_pch target flavour)
  if(CMAKE_DISABLE_PRECOMPILE_HEADERS)
    return()
  endif()
  orvanta_pch_flags(${target} ${flavour})
  target_precompile_headers(${target} REUSE_FROM orvanta_pch_${flavour})
endfunction()

orvanta_pch_holder(ui LIBS PkgConfig::GTKMM)
# The test flavour's holder is made by tests/CMakeLists.txt, which finds GoogleTest.
