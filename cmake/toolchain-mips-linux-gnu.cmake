# 32-bit big-endian MIPS with Debian's cross compiler; the tests run under
# qemu-mips registered with binfmt_misc (scripts/cross.sh).
set(CMAKE_SYSTEM_PROCESSOR mips)
set(VZ_CROSS_TRIPLE mips-linux-gnu)
set(VZ_CROSS_LOADER ld.so.1)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
