# 32-bit x86 build on an x86_64 Debian host with multilib; binaries run under qemu-i386.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
# SSE2 arithmetic keeps doubles IEEE doubles: the x87 unit's 80-bit intermediates would
# round the bandwidth and ramp arithmetic differently from the 64-bit build.
set(CMAKE_C_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")

# Multilib keeps 32-bit libraries in /usr/lib32; never pick a 64-bit one.
set(CMAKE_LIBRARY_PATH /usr/lib32)
set_property(GLOBAL PROPERTY FIND_LIBRARY_USE_LIB32_PATHS TRUE)
set_property(GLOBAL PROPERTY FIND_LIBRARY_USE_LIB64_PATHS FALSE)
if(EXISTS /usr/lib32/libz.a)
  set(QUARVELIX_ZLIB_ARCHIVE /usr/lib32/libz.a CACHE FILEPATH "32-bit zlib (lib32z1-dev)")
endif()

find_program(QEMU_I386 qemu-i386 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_I386})
