# Shared by the toolchain files: Debian's cross compiler for VZ_CROSS_TRIPLE,
# the libraries scripts/cross-deps.sh built under VZ_CROSS_PREFIX, and
# executables that find the target's loader and libraries in Debian's cross
# sysroot, so they run from binfmt_misc (MIPS) or natively (i686) with no
# loader prefix in the environment.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VZ_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VZ_CROSS_TRIPLE}-g++)
if(NOT VZ_CROSS_PREFIX)
  if(DEFINED ENV{VZ_CROSS_PREFIX})
    set(VZ_CROSS_PREFIX $ENV{VZ_CROSS_PREFIX})
  else()
    set(VZ_CROSS_PREFIX /opt/vzcross/${VZ_CROSS_TRIPLE})
  endif()
endif()
set(VZ_CROSS_PREFIX ${VZ_CROSS_PREFIX} CACHE PATH "Libraries built for the target")
set(vz_sysroot /usr/${VZ_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${vz_sysroot} ${VZ_CROSS_PREFIX})
# pkg-config sees the target's libraries only.
set(ENV{PKG_CONFIG_LIBDIR} ${VZ_CROSS_PREFIX}/lib/pkgconfig)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The deps' headers are not ours: no warnings (errors here) from them.
set(CMAKE_C_FLAGS_INIT "${VZ_CROSS_CFLAGS} -isystem ${VZ_CROSS_PREFIX}/include")
set(CMAKE_CXX_FLAGS_INIT "${VZ_CROSS_CFLAGS} -isystem ${VZ_CROSS_PREFIX}/include")
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-L${VZ_CROSS_PREFIX}/lib -Wl,--dynamic-linker=${vz_sysroot}/lib/${VZ_CROSS_LOADER} -Wl,-rpath,${vz_sysroot}/lib")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-L${VZ_CROSS_PREFIX}/lib")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-L${VZ_CROSS_PREFIX}/lib")
