# 32-bit x86 (i386: int, long and pointers 32 bits) with the build machine's
# gcc and g++ and their -m32 multilib (Debian: g++-12-multilib).  The
# programs run natively on an x86_64 kernel, so no emulator is needed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)

# The kernel headers under asm/ are the same for both x86 ABIs.  Debian's
# gcc-multilib links /usr/include/asm to them, but it conflicts with the
# cross compilers; -idirafter finds them without it, and is harmless with it.
set(rs_m32_flags "-m32 -idirafter /usr/include/x86_64-linux-gnu")
set(CMAKE_C_FLAGS_INIT "${rs_m32_flags}")
set(CMAKE_CXX_FLAGS_INIT "${rs_m32_flags}")
unset(rs_m32_flags)
