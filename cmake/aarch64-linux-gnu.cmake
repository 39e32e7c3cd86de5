# Cross-compiling for aarch64-linux-gnu with Debian's cross toolchain and the
# development packages of that architecture installed through multiarch
# (scripts/install-deps arm64): headers in /usr/include, libraries and
# CMake and pkg-config files in /usr/lib/aarch64-linux-gnu. What was built runs
# here under qemu-user with the C library of that architecture that
# multiarch installs (its loader in /lib): qemu 7.2 with the cross
# toolchain's own (-L /usr/<triplet>) hangs or crashes in a new thread.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
