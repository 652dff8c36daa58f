# The core library's dependencies, warning flags and target, shared by the
# main build, the ThreadSanitizer build (tests/core/tsan) and the fuzz
# targets (fuzz/). Each of those declares its own copy of the core through
# vorka_add_core(), built with its own instrumentation, so that instrumented
# objects never mix with the regular ones.

find_package(PkgConfig REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
find_package(Threads REQUIRED)
find_package(absl REQUIRED)

option(VORKA_WERROR "Treat compiler warnings in the project's own code as errors" OFF)

# Shadowed names and narrowing conversions are checked with GCC, the
# compiler of every build but the fuzz targets; clang's -Wconversion also
# reports every sign change, which this code does on purpose throughout.
set(VORKA_WARNINGS -Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND VORKA_WARNINGS -Wshadow -Wconversion)
endif()
if(VORKA_WERROR)
  list(APPEND VORKA_WARNINGS -Werror)
endif()

# vorka_add_core(<target> <source tree>): the core of <source tree> as a
# static library named <target>.
function(vorka_add_core target root)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${root}/core/*.cpp)
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${root})
  target_compile_options(${target} PRIVATE ${VORKA_WARNINGS})
  target_link_libraries(${target} PUBLIC PkgConfig::PCRE2 PkgConfig::ISAL PkgConfig::EXPAT Threads::Threads
                                         absl::flat_hash_map absl::flat_hash_set absl::hash)
endfunction()
