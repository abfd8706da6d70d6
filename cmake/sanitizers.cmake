# Sanitizer and fuzzing builds (`make test-asan`, `make fuzz`), each in a build folder of its own.
#
# The flags go on every target through the directory's options, never per target: the precompiled
# headers are built with the same options as the objects that use them, and a PCH compiled with other
# options would be refused. Which code they instrument follows one target property (QV_TEST_CODE), which
# the two precompiled headers share with the targets that use them.

set(QV_SANITIZE "" CACHE STRING "Sanitizers for every target, e.g. address,undefined (empty: none)")
set(QV_SANITIZE_FOLDERS "" CACHE STRING
  "Folders (with their sub-folders) whose product code the address and undefined-behaviour sanitizers instrument (empty: all)")
option(QV_FUZZ "Build the libFuzzer targets of fuzz/ (clang only)" OFF)

if(QV_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QV_FUZZ needs clang (libFuzzer); configure with CXX=clang++-16")
endif()

set(qv_sanitizers ${QV_SANITIZE})
if(QV_FUZZ)
  # Coverage for the fuzzer in every library; libFuzzer's main is linked only into the fuzz targets.
  string(PREPEND qv_sanitizers "fuzzer-no-link,")
  string(REGEX REPLACE ",$" "" qv_sanitizers "${qv_sanitizers}")
endif()

# A test's time limit, scaled for the instrumented builds: a sanitized test runs two to ten times
# slower, and a suite run one job per core loads the machine further, so a test that takes 40 s
# alone under AddressSanitizer passed its 120 s limit at the start of a full run.
set(QV_TEST_TIMEOUT_SCALE 1)
if(qv_sanitizers)
  set(QV_TEST_TIMEOUT_SCALE 3)
endif()
function(qv_test_timeout out seconds)
  math(EXPR scaled "${seconds} * ${QV_TEST_TIMEOUT_SCALE}")
  set(${out} ${scaled} PARENT_SCOPE)
endfunction()

if(qv_sanitizers)
  # A finding stops the program: a report that lets it carry on is easy to miss in a passing run.
  set(qv_sanitizer_flags -fsanitize=${qv_sanitizers} -fno-omit-frame-pointer)
  if(qv_sanitizers MATCHES "undefined")
    list(APPEND qv_sanitizer_flags -fno-sanitize-recover=undefined)
  endif()
  add_link_options(${qv_sanitizer_flags})
  if(QV_FUZZ OR qv_sanitizers MATCHES "thread")
    set(QV_LEAN_OPTIONS)
    # The thread sanitizer must see every access and every synchronisation, the tests' own included,
    # or it misses races and reports false ones; the fuzzer wants coverage everywhere. Everything is
    # instrumented. Instrumented code at -O2 hides too much in inlining and at -O0 runs too slowly;
    # -g1 keeps the line tables the reports are symbolised with.
    add_compile_options(${qv_sanitizer_flags})
    set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1${QV_NO_VAR_TRACKING} -DNDEBUG" CACHE STRING "" FORCE)
    set(QV_TEST_COMPILE_OPTIONS -O1 -g1)
  else()
    # The address and undefined-behaviour sanitizers check the code they instrument and need nothing
    # of the rest, so only the product's code is instrumented. Test code (every target marked by
    # qv_test_code, cmake/targets.cmake) is compiled exactly as in the plain build, and its objects,
    # about a third of the build and its heaviest compiles, come from the compile cache a plain
    # build filled. Instrumented memory is still checked when test code frees it: the allocator is
    # the sanitizer's in the whole program.
    # The product's code at -Og: instrumented, it compiles in half to two thirds of the time of -O1,
    # still runs the suite in a few minutes, and hides nothing from the sanitizers that -O1 shows. The
    # lean folders take it too, so that they are batched as in the plain build.
    # Spaces or semicolons between the folders.
    string(REPLACE " " ";" QV_SANITIZE_FOLDERS "${QV_SANITIZE_FOLDERS}")
    if(QV_SANITIZE_FOLDERS)
      # Only the named folders are instrumented (qv_add_library gives their sources the flags, and
      # compiles them without the PCH, which a sanitizer's macros would refuse); the rest of the
      # product is compiled exactly as in the plain build, so its objects come from the compile
      # cache too. Warnings the instrumented optimiser raises are not the plain build's to fail on.
      set(QV_SANITIZED_SOURCE_OPTIONS ${qv_sanitizer_flags} -Og -Wno-error)
    else()
      string(REPLACE "," "$<COMMA>" qv_product_flags "${qv_sanitizer_flags};-Og")
      add_compile_options("$<$<NOT:$<BOOL:$<TARGET_PROPERTY:QV_TEST_CODE>>>:${qv_product_flags}>")
      set(QV_LEAN_OPTIONS -Og)
    endif()
    # The sanitizers keep data for every check site and every global that points at names, types and
    # source locations: 300 MB of it in the largest test program, with 11 million relocations that a
    # position-independent program applies at each start, half a second before its first test. ctest
    # starts a process per test, so that was most of a sanitized run. Programs linked at a fixed
    # address have them resolved by the linker (only the link changes; the cache still serves the
    # objects).
    add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>")
  endif()
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # The warning switches the tree sets for g++ that clang does not know.
  add_compile_options(-Wno-unknown-warning-option)
  # clang stamps a PCH with its build time, which ccache would otherwise have to treat as new each time.
  if(CCACHE_PROGRAM AND QV_USE_CCACHE)
    add_compile_options(-Xclang -fno-pch-timestamp)
  endif()
endif()
