# Compile cost is a design property: these settings keep a clean build small and a second build of
# the same sources (another clone, CI) almost free.

# Libraries are optimised; -g1 keeps line tables for backtraces without the full debug info that made
# objects ten times larger. Tests are not optimised: they are compiled far more often than they run.
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG" CACHE STRING "" FORCE)
set(QV_TEST_COMPILE_OPTIONS -O0 -g1)

# ccache takes no settings on its command line, so they go through the launcher's environment. The
# precompiled headers need the pch sloppiness (ccache cannot see the macros a PCH defines), base_dir
# and nohashdir let a clone in another folder reuse the objects of this one.
find_program(CCACHE_PROGRAM ccache)
option(QV_USE_CCACHE "Compile through ccache when it is installed" ON)
if(CCACHE_PROGRAM AND QV_USE_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER
    ${CMAKE_COMMAND} -E env
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
    CCACHE_NOHASHDIR=1
    ${CCACHE_PROGRAM})
  # Without it GCC reads the PCH behind ccache's back and ccache refuses to cache.
  add_compile_options(-fpch-preprocess)
endif()

# The fastest linker Debian has, else the default one.
include(CheckLinkerFlag)
foreach(linker mold lld)
  check_linker_flag(CXX -fuse-ld=${linker} QV_HAS_LD_${linker})
  if(QV_HAS_LD_${linker})
    add_link_options(-fuse-ld=${linker})
    break()
  endif()
endforeach()
