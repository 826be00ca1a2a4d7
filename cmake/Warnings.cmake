# Warnings for our own targets: orvanta_warnings(<target>). The sanitizer build (./x test, CI)
# makes them errors, so a new one fails the build where it is written; -DORVANTA_WERROR=OFF turns
# that off for a build of one's own.
include(CMakeDependentOption)
cmake_dependent_option(ORVANTA_WERROR "Treat warnings in the project's own sources as errors"
  ON "ORVANTA_SANITIZE" OFF)
function(orvanta_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-unused-parameter
    $<$<COMPILE_LANGUAGE:CXX>:-Wno-missing-field-initializers>
    $<$<BOOL:${ORVANTA_WERROR}>:-Werror>)
endfunction()
