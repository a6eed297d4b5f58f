# 32-bit x86 with Debian's cross compiler; the tests run natively on an
# x86_64 kernel.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VZ_CROSS_TRIPLE i686-linux-gnu)
set(VZ_CROSS_LOADER ld-linux.so.2)
# Doubles as on every other target: x87's wider intermediates round some
# printed percentages the other way.
set(VZ_CROSS_CFLAGS "-msse2 -mfpmath=sse")
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
