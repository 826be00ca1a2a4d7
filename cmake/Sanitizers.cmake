# AddressSanitizer and UndefinedBehaviorSanitizer for every target of the tree, launcher and app
# library alike, so the sanitizer runtime is loaded first in the process.
if(ORVANTA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
