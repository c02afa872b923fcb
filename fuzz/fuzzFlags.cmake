# Compiler flags of a fuzzing build (VENDRAL_BUILD_FUZZ): every library is compiled with
# libFuzzer's coverage hooks and with AddressSanitizer and UndefinedBehaviorSanitizer, so that
# the fuzzers see and check the code they drive. Included from the top-level CMakeLists.txt
# before any target is made.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "VENDRAL_BUILD_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
endif()
if(NOT VENDRAL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VENDRAL_BUILD_FUZZ brings its own sanitizers; leave VENDRAL_SANITIZE empty")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
