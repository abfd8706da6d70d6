# The shapes every component shares: its library, its test program and the two precompiled headers.

# Include paths and definitions every target compiles with. The precompiled headers are built with
# exactly these, so every target that links qv_base can reuse them.
add_library(qv_base INTERFACE)
target_include_directories(qv_base INTERFACE ${PROJECT_SOURCE_DIR})
target_link_libraries(qv_base INTERFACE
  nlohmann_json::nlohmann_json tl::expected fmt::fmt spdlog::spdlog date::date Boost::headers OpenSSL::Crypto
  Threads::Threads)
# Asio's own implementation (scheduler, reactor, sockets) is compiled once, in common/asio_impl.cpp, not
# inlined into every file that includes an Asio header; so is Beast's, in common/beast_impl.cpp.
target_compile_definitions(qv_base INTERFACE SPDLOG_FMT_EXTERNAL BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION)

# One precompiled header for the libraries and one for the tests (they differ in optimisation, which a
# PCH must match). They hold the heavy headers nearly every file needs, and nothing more: every file
# that uses the PCH pays for instantiating what its headers' inline functions use (about a second for
# gmock alone), so a header only a few files include stays out of it.
set(qv_pch_headers
  <algorithm> <chrono> <cstdint> <functional> <map> <memory> <optional> <string> <string_view> <utility>
  <vector>
  <fmt/format.h> <nlohmann/json.hpp> <tl/expected.hpp> <spdlog/logger.h>
  <boost/asio/awaitable.hpp>)

add_library(qv_pch_lib OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
target_link_libraries(qv_pch_lib PUBLIC qv_base)
target_precompile_headers(qv_pch_lib PRIVATE ${qv_pch_headers})

add_library(qv_pch_test OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
# The PCH is compiled with `-include cmake_pch.hxx`, and GCC would read the .gch an earlier build left
# beside it (see cmake/pch-launcher.sh): a fresh clone would then miss the compile cache on the PCH
# and on every file that uses it.
if(CMAKE_CXX_COMPILER_LAUNCHER)
  set_target_properties(qv_pch_lib qv_pch_test PROPERTIES CXX_COMPILER_LAUNCHER
    "sh;${PROJECT_SOURCE_DIR}/cmake/pch-launcher.sh;${CMAKE_CXX_COMPILER_LAUNCHER}")
endif()
target_link_libraries(qv_pch_test PUBLIC qv_base GTest::gtest GTest::gmock)
# Test code: the tests, their helpers and fakes, and every target that uses the test PCH, which must be
# compiled as it is. Unoptimised, and under the address sanitizer left plain (cmake/sanitizers.cmake).
function(qv_test_code name)
  target_compile_options(${name} PRIVATE ${QV_TEST_COMPILE_OPTIONS})
  set_target_properties(${name} PROPERTIES QV_TEST_CODE ON)
endfunction()
qv_test_code(qv_pch_test)
target_precompile_headers(qv_pch_test PRIVATE ${qv_pch_headers} <gtest/gtest.h>)

# Sources are compiled in batches: one translation unit includes up to SIZE files of one folder. A
# file spends most of its compile on what its neighbours share (the instantiations of the JSON, Asio
# and standard templates its headers use, the records' headers; for tests also gtest's templates and
# the fixtures), and a batch pays that once: four library files together cost about half of what they
# cost apart. Batches are cut per folder in name order, at edges its files' names decide (below), so
# a new file changes only its own batch. Each batch source names its files relative to the include root, never by absolute path,
# so another clone of the same commit hits the compile cache (CMake's own UNITY_BUILD writes absolute
# paths). The price: names in a file's anonymous namespace share the batch with its neighbours, so
# they must not clash, and a file's macros and using-directives reach the files after it; a file whose
# helpers would clash gives them a named namespace of their own. SIZE 1 compiles every file alone.
# BYTES, when not 0, also closes a batch before a file that would take its sources past that many
# bytes: a test file's compile follows its length (at -O0 most of it is emitting the test bodies and
# what they instantiate), so six long files of one folder would pass the 20 s ceiling where six short
# ones take ten seconds. A library file's cost follows what it instantiates rather than its length.
set(QV_LIB_BATCH 4 CACHE STRING "Library sources compiled together in one translation unit (1: each alone)")
# The folders compiled lean (cmake/build_settings.cmake) spend less per file, so their batches take more
# files, up to a size: at -O1 a batch's cost follows its length more closely than at -O2.
set(QV_LEAN_BATCH 6 CACHE STRING "Sources of a lean folder compiled together in one translation unit")
set(QV_LEAN_BATCH_BYTES 40960 CACHE STRING
  "Most bytes of a lean folder's sources in one translation unit (0: no limit)")
set(QV_TEST_BATCH 6 CACHE STRING "Test files compiled together in one translation unit (1: each alone)")
set(QV_TEST_BATCH_BYTES 61440 CACHE STRING "Most bytes of test sources in one translation unit (0: no limit)")

# The folders whose sub-folders are batched as one folder: the endpoints are grouped by area in small
# sub-folders, each of which alone would end in a part-filled batch.
set(QV_BATCH_TREES gateway/src/api)

# The folder whose batches take the source ABS: its own, or the tree of QV_BATCH_TREES it lies in.
function(qv_batch_folder abs out_var)
  get_filename_component(dir ${abs} DIRECTORY)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
  foreach(tree ${QV_BATCH_TREES})
    string(LENGTH "${tree}/" prefix_length)
    string(SUBSTRING "${rel}/" 0 ${prefix_length} head)
    if(head STREQUAL "${tree}/")
      set(dir ${PROJECT_SOURCE_DIR}/${tree})
      break()
    endif()
  endforeach()
  set(${out_var} ${dir} PARENT_SCOPE)
endfunction()

# Writes one batch source and appends its path to LIST_VAR.
macro(qv_write_batch list_var name tag batch content)
  set(qv_batch_out ${CMAKE_CURRENT_BINARY_DIR}/${name}_batches/${tag}_${batch}.cpp)
  # Written only when the list changes, so a re-run of CMake rebuilds nothing.
  file(CONFIGURE OUTPUT ${qv_batch_out} CONTENT "${content}" @ONLY)
  set_source_files_properties(${qv_batch_out} PROPERTIES QV_FOLDER "${rel_dir}")
  list(APPEND ${list_var} ${qv_batch_out})
endmacro()

function(qv_batch_sources out_var name size bytes)
  set(result)
  set(dirs)
  set(abs_sources)
  foreach(src ${ARGN})
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    qv_batch_folder(${abs} dir)
    list(APPEND dirs ${dir})
    list(APPEND abs_sources ${abs})
  endforeach()
  if(size LESS_EQUAL 1 OR NOT abs_sources)
    set(${out_var} ${abs_sources} PARENT_SCOPE)
    return()
  endif()
  list(REMOVE_DUPLICATES dirs)
  list(SORT dirs)
  foreach(dir ${dirs})
    set(in_dir)
    foreach(abs ${abs_sources})
      qv_batch_folder(${abs} d)
      if(d STREQUAL dir)
        get_filename_component(file_name ${abs} NAME)
        list(APPEND in_dir "${file_name}|${abs}")
      endif()
    endforeach()
    # By file name, also across the sub-folders of a tree: the batches are those the files made when
    # they shared one folder, whose compile costs are known.
    list(SORT in_dir)
    list(TRANSFORM in_dir REPLACE "^[^|]*\\|" "")
    file(RELATIVE_PATH rel_dir ${PROJECT_SOURCE_DIR} ${dir})
    string(MAKE_C_IDENTIFIER "${rel_dir}" tag)
    # A batch also ends after a file whose name's hash says so (about one file in SIZE): where the
    # batches end then depends on the files around an edge, not on how many came before, so adding
    # or removing a file changes only the batch it is in (and the next one at worst, when it moves an
    # edge). Each batch is named after its first file, so the others keep their names too.
    set(count 0)
    set(batch "")
    set(content "")
    set(held 0)
    foreach(abs ${in_dir})
      file(SIZE ${abs} file_bytes)
      math(EXPR with "${held} + ${file_bytes}")
      if(count GREATER 0 AND (count EQUAL size OR (bytes GREATER 0 AND with GREATER bytes)))
        qv_write_batch(result ${name} ${tag} ${batch} "${content}")
        set(count 0)
        set(content "")
        set(held 0)
      endif()
      get_filename_component(stem ${abs} NAME_WE)
      if(count EQUAL 0)
        string(MAKE_C_IDENTIFIER "${stem}" batch)
      endif()
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
      string(APPEND content "#include \"${rel}\"\n")
      math(EXPR count "${count} + 1")
      math(EXPR held "${held} + ${file_bytes}")
      string(MD5 digest "${stem}")
      string(SUBSTRING "${digest}" 0 4 digest)
      math(EXPR edge "0x${digest} % ${size}")
      if(edge EQUAL 0)
        qv_write_batch(result ${name} ${tag} ${batch} "${content}")
        set(count 0)
        set(content "")
        set(held 0)
      endif()
    endforeach()
    if(count GREATER 0)
      qv_write_batch(result ${name} ${tag} ${batch} "${content}")
    endif()
  endforeach()
  # The files themselves stay in the target (for editors), compiled only through their batch.
  set_source_files_properties(${abs_sources} PROPERTIES HEADER_FILE_ONLY ON)
  set(${out_var} ${result} ${abs_sources} PARENT_SCOPE)
endfunction()

# Whether FOLDER (relative to the project) is one of the folders in the list named FOLDERS_VAR or lies
# under one, so that a new sub-folder of a listed area is in it too.
function(qv_folder_in folder folders_var out_var)
  set(hit OFF)
  foreach(candidate ${${folders_var}})
    string(LENGTH "${candidate}/" prefix_length)
    string(SUBSTRING "${folder}/" 0 ${prefix_length} head)
    if(head STREQUAL "${candidate}/")
      set(hit ON)
      break()
    endif()
  endforeach()
  set(${out_var} ${hit} PARENT_SCOPE)
endfunction()

# Whether FOLDER is compiled lean: one of QV_LEAN_FOLDERS (cmake/build_settings.cmake) or under one.
function(qv_is_lean_folder folder out_var)
  set(lean OFF)
  if(QV_LEAN_OPTIONS)
    qv_folder_in("${folder}" QV_LEAN_FOLDERS lean)
  endif()
  set(${out_var} ${lean} PARENT_SCOPE)
endfunction()

# Sorts SOURCES (made absolute) for the functions below into three lists: ${prefix}_batched, the
# files compiled in batches; ${prefix}_alone, those given compile options of their own, kept from the
# PCH or marked QV_HOT (a file in a lean folder that a hot path runs: it keeps the build's own
# optimisation); and ${prefix}_alone_lean, those compiled alone only for definitions of their own or
# for QV_ALONE (a file heavy enough to push its batch past the 20 s ceiling), which keep their folder's
# optimisation.
macro(qv_sort_sources prefix)
  set(${prefix}_batched)
  set(${prefix}_alone)
  set(${prefix}_alone_lean)
  foreach(qv_src ${ARGN})
    get_filename_component(qv_abs ${qv_src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_source_file_property(qv_options ${qv_abs} COMPILE_OPTIONS)
    get_source_file_property(qv_defines ${qv_abs} COMPILE_DEFINITIONS)
    get_source_file_property(qv_no_pch ${qv_abs} SKIP_PRECOMPILE_HEADERS)
    get_source_file_property(qv_hot ${qv_abs} QV_HOT)
    get_source_file_property(qv_heavy ${qv_abs} QV_ALONE)
    if(qv_options OR qv_no_pch OR qv_hot)
      list(APPEND ${prefix}_alone ${qv_abs})
    elseif(qv_defines OR qv_heavy)
      list(APPEND ${prefix}_alone_lean ${qv_abs})
    else()
      list(APPEND ${prefix}_batched ${qv_abs})
    endif()
  endforeach()
endmacro()

# Under a sanitized build limited to QV_SANITIZE_FOLDERS (cmake/sanitizers.cmake), gives the library
# sources of those folders (a batch by the folder it was cut from) the sanitizer's options, after
# their own, and compiles them without the PCH.
function(qv_sanitize_folders)
  if(NOT QV_SANITIZED_SOURCE_OPTIONS)
    return()
  endif()
  foreach(src ${ARGN})
    get_source_file_property(header_only ${src} HEADER_FILE_ONLY)
    if(header_only)
      continue()
    endif()
    get_source_file_property(folder ${src} QV_FOLDER)
    if(NOT folder)
      get_filename_component(dir ${src} DIRECTORY)
      file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${dir})
    endif()
    qv_folder_in("${folder}" QV_SANITIZE_FOLDERS hit)
    if(hit)
      get_source_file_property(options ${src} COMPILE_OPTIONS)
      if(NOT options)
        set(options)
      endif()
      list(APPEND options ${QV_SANITIZED_SOURCE_OPTIONS})
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "${options}" SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

# A component's static library from the sources of its folder (and `json/`-style subfolders given as
# extra globs), compiled with the library PCH in batches of QV_LIB_BATCH (QV_LEAN_BATCH in a lean
# folder); the properties that compile a source alone (see qv_sort_sources) must be set before this
# call.
function(qv_add_library name)
  cmake_parse_arguments(ARG "NO_PCH" "" "SOURCES" ${ARGN})
  qv_sort_sources(src ${ARG_SOURCES})
  set(batched)
  set(lean_batched)
  foreach(abs ${src_batched})
    get_filename_component(dir ${abs} DIRECTORY)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${dir})
    qv_is_lean_folder("${folder}" lean)
    if(lean)
      list(APPEND lean_batched ${abs})
    else()
      list(APPEND batched ${abs})
    endif()
  endforeach()
  qv_batch_sources(sources ${name} ${QV_LIB_BATCH} 0 ${batched})
  qv_batch_sources(lean_sources ${name} ${QV_LEAN_BATCH} ${QV_LEAN_BATCH_BYTES} ${lean_batched})
  # The lean batches take the lean options; so do the files of lean folders compiled alone.
  foreach(src ${lean_sources} ${src_alone_lean})
    get_source_file_property(header_only ${src} HEADER_FILE_ONLY)
    get_filename_component(dir ${src} DIRECTORY)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${dir})
    qv_is_lean_folder("${folder}" lean)
    if(NOT header_only AND (lean OR src IN_LIST lean_sources))
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "${QV_LEAN_OPTIONS}")
    endif()
  endforeach()
  list(APPEND sources ${lean_sources})
  qv_sanitize_folders(${sources} ${src_alone} ${src_alone_lean})
  add_library(${name} STATIC ${sources} ${src_alone} ${src_alone_lean})
  target_link_libraries(${name} PUBLIC qv_base)
  if(NOT ARG_NO_PCH)
    target_precompile_headers(${name} REUSE_FROM qv_pch_lib)
  endif()
endfunction()

# Test programs carry the debug information of every library they link, nine tenths of their size;
# compressed at link time, a program is a third of the size on disk.
include(CheckLinkerFlag)
check_linker_flag(CXX -Wl,--compress-debug-sections=zlib QV_HAS_LD_COMPRESS_DEBUG)
# Every test program's link; the programs qv_add_test_program does not make call it themselves.
function(qv_compress_debug name)
  if(QV_HAS_LD_COMPRESS_DEBUG)
    target_link_options(${name} PRIVATE -Wl,--compress-debug-sections=zlib)
  endif()
endfunction()

# Where the PostgreSQL server of a ctest run lives (see testing/postgres_server.hpp).
set(QV_TEST_POSTGRES_FOLDER ${PROJECT_BINARY_DIR}/test-postgres)

# A static library of test helpers, compiled as the tests are and batched as they are; the properties
# that compile a source alone (see qv_sort_sources) must be set before this call. UNBATCHED compiles
# each source alone, for helpers that programs pick one by one: a batch is one object, so a program
# that needs one of its files links them all, and all they pull in.
function(qv_add_test_library name)
  cmake_parse_arguments(ARG "UNBATCHED" "" "SOURCES" ${ARGN})
  qv_sort_sources(src ${ARG_SOURCES})
  set(batch ${QV_TEST_BATCH})
  if(ARG_UNBATCHED)
    set(batch 1)
  endif()
  qv_batch_sources(sources ${name} ${batch} ${QV_TEST_BATCH_BYTES} ${src_batched})
  add_library(${name} STATIC ${sources} ${src_alone} ${src_alone_lean})
  qv_test_code(${name})
  target_precompile_headers(${name} REUSE_FROM qv_pch_test)
endfunction()

# One test program from the given sources, linking the shared test support, registered with CTest.
function(qv_add_test_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  qv_sort_sources(src ${ARG_SOURCES})
  qv_batch_sources(sources ${name} ${QV_TEST_BATCH} ${QV_TEST_BATCH_BYTES} ${src_batched})
  add_executable(${name} ${sources} ${src_alone} ${src_alone_lean})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} qv_testing GTest::gtest GTest::gmock GTest::gtest_main)
  qv_test_code(${name})
  target_precompile_headers(${name} REUSE_FROM qv_pch_test)
  qv_compress_debug(${name})
  # The program's name as a label: `ctest -L qv_gateway_api_tests` runs one program's tests (and the
  # fixtures they need).
  qv_test_timeout(timeout 120)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${timeout} FIXTURES_REQUIRED qv_postgres
    ENVIRONMENT QV_TEST_POSTGRES=${QV_TEST_POSTGRES_FOLDER} LABELS ${name})
endfunction()

# Every component's tests sit in tests/ and link the shared test support.
function(qv_add_tests name)
  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  qv_add_test_program(${name} SOURCES ${test_sources} LIBS ${ARGN})
endfunction()
