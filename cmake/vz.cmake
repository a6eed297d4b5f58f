# Project-wide helpers: every library folder is one static library whose
# sources are the .cpp files below it; the project's own code builds with
# warnings as errors.

set(VZ_WARN -Wall -Wextra -Werror)

# 64-bit atomics are library calls on 32-bit MIPS.
include(CheckCXXSourceCompiles)
check_cxx_source_compiles("
#include <atomic>
#include <cstdint>
std::atomic<uint64_t> a;
int main() { return int(a.fetch_add(1)); }" VZ_ATOMIC64_INLINE)
set(VZ_ATOMIC_LIB)
if(NOT VZ_ATOMIC64_INLINE)
  set(VZ_ATOMIC_LIB atomic)
endif()

# A static libcurl (the cross builds' own, or a static build) needs what
# it was built with after it.
set(VZ_CURL_LIBS curl)
if(CMAKE_CROSSCOMPILING OR VZ_STATIC)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(VZ_CURL REQUIRED libcurl)
  # As flags: OpenSSL's "ssl" would otherwise name our own library.
  set(VZ_CURL_LIBS ${VZ_CURL_STATIC_LDFLAGS})
endif()

# vz_add_library(NAME DIR [EXCLUDE subdir...] [DEPS lib...] [SYSLIBS lib...])
function(vz_add_library name)
  cmake_parse_arguments(A "" "" "EXCLUDE;DEPS;SYSLIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(ex IN LISTS A_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${CMAKE_CURRENT_SOURCE_DIR}/${ex}/")
  endforeach()
  add_library(${name} STATIC ${srcs})
  set_property(GLOBAL APPEND PROPERTY VZ_LIBS ${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src/lib)
  target_compile_options(${name} PRIVATE ${VZ_WARN})
  # 64-bit offsets and times on 32-bit targets too (no wrap in 2038).
  target_compile_definitions(${name} PUBLIC _GNU_SOURCE _FILE_OFFSET_BITS=64 _TIME_BITS=64)
  if(A_DEPS)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  endif()
  if(A_SYSLIBS)
    target_link_libraries(${name} PUBLIC ${A_SYSLIBS})
  endif()
  # pal, log and conf call each other in a ring; let the linker see them again.
  set_target_properties(${name} PROPERTIES LINK_INTERFACE_MULTIPLICITY 6)
endfunction()
