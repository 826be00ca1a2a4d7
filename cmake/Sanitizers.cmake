# AddressSanitizer and UndefinedBehaviorSanitizer for every target of the tree, launcher and app
# library alike, so the sanitizer runtime is loaded first in the process.
if(ORVANTA_SANITIZE)
  # Three of UndefinedBehaviorSanitizer's checks are left out because at -O0 they instrument every
  # pointer and reference use of every template the headers instantiate, which made up 30 to 45 %
  # of a unit's compile time (measured on a screen, a service, a test and a utility unit) while
  # adding little: a null dereference faults anyway and AddressSanitizer reports it with its stack
  # (null), x86-64 loads and stores need no alignment (alignment), and pointer arithmetic that
  # wraps the address space is out of reach of this code (pointer-overflow). Everything else of
  # both sanitizers stays: overflows, use after free or scope, leaks, signed overflow, shifts,
  # bounds, vptr, bool and enum loads, missing returns. -DORVANTA_UBSAN_EXCLUDED= brings them back.
  set(ORVANTA_UBSAN_EXCLUDED "alignment,null,pointer-overflow" CACHE STRING
    "UndefinedBehaviorSanitizer checks the sanitizer build leaves out")
  set(sanitize_flags -fsanitize=address,undefined)
  if(ORVANTA_UBSAN_EXCLUDED)
    list(APPEND sanitize_flags -fno-sanitize=${ORVANTA_UBSAN_EXCLUDED})
  endif()
  add_compile_options(${sanitize_flags} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(${sanitize_flags})
  # Line tables are all a sanitizer report needs (functions, files, lines); without the types and
  # variables of -g, units compile 7 to 18 % faster and objects are a quarter smaller, which the
  # links feel too. -DORVANTA_SANITIZE_DEBUG_INFO=-g brings the full information back for a debugger.
  set(ORVANTA_SANITIZE_DEBUG_INFO "-g1" CACHE STRING "Debug information level of the sanitizer build")
  add_compile_options(${ORVANTA_SANITIZE_DEBUG_INFO})
endif()
