# whisper.cpp, built from the sources scripts/fetch-whisper.sh places outside git: only the CPU
# library the speech engine links (ggml-base, ggml-cpu, whisper), no examples, tests, GPU or OpenMP.
set(QV_WHISPER_CPP_DIR "${PROJECT_SOURCE_DIR}/build-deps/whisper.cpp-1.9.1" CACHE PATH
    "whisper.cpp sources (fetched by scripts/fetch-whisper.sh when missing)")
if(NOT EXISTS "${QV_WHISPER_CPP_DIR}/.fetched")
  execute_process(
    COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/fetch-whisper.sh" "${PROJECT_SOURCE_DIR}/build-deps"
    RESULT_VARIABLE qv_fetch_rc)
  if(NOT qv_fetch_rc EQUAL 0)
    message(FATAL_ERROR "whisper.cpp sources missing and scripts/fetch-whisper.sh failed")
  endif()
endif()

enable_language(C)
set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)
set(BUILD_SHARED_LIBS OFF)
# ggml stamps the commit of the enclosing checkout into a compile definition, which would make every
# commit of ours recompile it; a git that answers nothing leaves the stamp "unknown".
find_program(QV_TRUE_PROGRAM true REQUIRED)
set(GIT_EXE "${QV_TRUE_PROGRAM}" CACHE FILEPATH "" FORCE)
set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_SERVER OFF CACHE BOOL "" FORCE)
set(WHISPER_ALL_WARNINGS OFF CACHE BOOL "" FORCE)
set(GGML_ALL_WARNINGS OFF CACHE BOOL "" FORCE)
set(GGML_OPENMP OFF CACHE BOOL "" FORCE)
set(GGML_CCACHE OFF CACHE BOOL "" FORCE)
set(GGML_BLAS OFF CACHE BOOL "" FORCE)
set(GGML_LLAMAFILE OFF CACHE BOOL "" FORCE)
# Not -march=native: the objects must suit (and be cached for) other machines. With NATIVE off ggml
# enables the common x86-64 set (SSE4.2, AVX, AVX2, BMI2, FMA, F16C).
set(GGML_NATIVE OFF CACHE BOOL "" FORCE)

# Third-party code: none of our warning flags or precompiled-header options, its own warnings off,
# and the same compile cache set-up as ours (C files too).
get_directory_property(qv_saved_options COMPILE_OPTIONS)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "-w")
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_CXX_COMPILER_LAUNCHER})
add_subdirectory("${QV_WHISPER_CPP_DIR}" "${CMAKE_CURRENT_BINARY_DIR}/whisper.cpp" EXCLUDE_FROM_ALL SYSTEM)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${qv_saved_options}")

# whisper.cpp's one big file alone costs 31 s of compile at -O2 -g1; the arithmetic lives in ggml,
# so this file is built lighter (about 16 s) for next to no cost at run time.
set_source_files_properties("${QV_WHISPER_CPP_DIR}/src/whisper.cpp" DIRECTORY "${QV_WHISPER_CPP_DIR}/src"
  PROPERTIES COMPILE_OPTIONS "-O1;-g0")
