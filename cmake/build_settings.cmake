# Compile cost is a design property: these settings keep a clean build small and a second build of
# the same sources (another clone, CI) almost free.

# Libraries are optimised; -g1 keeps line tables for backtraces without the full debug info that made
# objects ten times larger. Tests are not optimised: they are compiled far more often than they run.
# -g1 emits no variable's location, so GCC's tracking of them is wasted: a tenth of an optimised
# compile, and the code is the same without it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(QV_NO_VAR_TRACKING " -fno-var-tracking-assignments")
endif()
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1${QV_NO_VAR_TRACKING} -DNDEBUG" CACHE STRING "" FORCE)

# GCC collects its own garbage from a heap of 128 MB on, a tenth of a compile here (more in the test
# files), and almost nothing of it is garbage: with collection from 1 GB on, no file here collects at
# all, a compile takes about a tenth less time and 15-20 % more memory (the heaviest, 1.1 GB). A file
# that outgrows 1 GB still collects, so memory stays bounded.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(--param=ggc-min-heapsize=1048576)
endif()
set(QV_TEST_COMPILE_OPTIONS -O0 -g1)

# Folders (with their sub-folders) whose code waits on the network, a child process or the user, not
# on the processor: the endpoints, the agents and engines around the model calls, the model clients,
# the vault (its cost is the key derivation, in its own library), the host tools, and the start-up's
# wiring, which runs once.
# They are compiled at -O1, which costs them a third less than -O2 (most of it in inlining the JSON and
# Asio templates) for no speed anyone can see. What serves the world's hot paths stays at -O2: the
# records and their codecs, the stores and the database, the world's loading and saving, the HTTP
# frame, the shared helpers, the paged lists, and the start-up's loading of the world and its
# persistence pass (those last files are marked QV_HOT in gateway/CMakeLists.txt). Debug and sanitizer
# builds keep their own level.
set(QV_LEAN_FOLDERS
  gateway/src/agent gateway/src/api gateway/src/backup gateway/src/capture gateway/src/chat
  gateway/src/config gateway/src/engine gateway/src/entity gateway/src/heartbeat gateway/src/identity
  gateway/src/mirror gateway/src/missions gateway/src/ops gateway/src/policy gateway/src/runtime
  gateway/src/startup gateway/src/vault gateway/src/voice
  agents architect credentials llm tools)
if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
  set(QV_LEAN_OPTIONS -O1)
endif()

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
