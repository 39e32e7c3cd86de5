# Cross-compiling for arm-linux-gnueabihf with Debian's cross toolchain and the
# development packages of that architecture installed through multiarch
# (scripts/install-deps armhf): headers in /usr/include, libraries and
# CMake and pkg-config files in /usr/lib/arm-linux-gnueabihf. What was built runs
# here under qemu-user with the C library of that architecture that
# multiarch installs (its loader in /lib): qemu 7.2 with the cross
# toolchain's own (-L /usr/<triplet>) hangs or crashes in a new thread.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
