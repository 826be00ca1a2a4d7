# Links with LLVM's lld where the machine has it (./x installs it): on the sanitizer build's test
# programs it links about 2.7 times faster than the default linker (a GTK test program: 1.2 s of
# CPU against 3.2 s user, 0.8 s against 2.2 s system), and every test program is linked again
# whenever a library below it changes. -DORVANTA_USE_LLD=OFF keeps the compiler's default linker.
option(ORVANTA_USE_LLD "Link with lld when the compiler driver can use it" ON)
if(ORVANTA_USE_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld ORVANTA_HAVE_LLD)
  if(ORVANTA_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
