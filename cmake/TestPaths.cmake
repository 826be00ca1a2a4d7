# Paths of the build that the tests read at run time (programs, the bundle, fixture folders):
# written to <build dir>/test_paths.txt as KEY=VALUE lines and read through
# tests/support/test_paths.h. They stay out of the compile flags, so no object depends on where
# the checkout lies and ccache shares the objects between checkouts in different folders.

# orvanta_test_paths(KEY VALUE [KEY VALUE…]): values may hold generator expressions.
function(orvanta_test_paths)
  set_property(GLOBAL APPEND PROPERTY ORVANTA_TEST_PATHS ${ARGN})
endfunction()

# Writes the file; called once, after every directory has added its paths.
function(orvanta_write_test_paths)
  get_property(pairs GLOBAL PROPERTY ORVANTA_TEST_PATHS)
  set(content "")
  set(written "")
  list(LENGTH pairs count)
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE 0 ${last} 2)
      math(EXPR next "${i} + 1")
      list(GET pairs ${i} key)
      list(GET pairs ${next} value)
      # A key that several test programs name is written once.
      if(NOT key IN_LIST written)
        list(APPEND written ${key})
        string(APPEND content "${key}=${value}\n")
      endif()
    endforeach()
  endif()
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/test_paths.txt" CONTENT "${content}")
endfunction()
