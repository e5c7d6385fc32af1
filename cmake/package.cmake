# make deb: a Debian package (CPack) of what `make install` installs, under /usr: the
# command, the preloaded and the control library, their headers and pkg-config file, and
# the Python package with its pytest entry point in /usr/lib/python3/dist-packages, which
# Debian's python3 reads whatever its minor version. Everything links the C library alone,
# so the C library is the one dependency.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarvelix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Quarvelix developers <quarvelix@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "network fault injection for Linux processes")
set(CPACK_PACKAGE_DESCRIPTION
    "A preloaded library (libquarvelix.so) injects latency, loss, bandwidth limits, resets,
refusals, time-outs and DNS faults into a program's socket, stream and resolver calls; the
quarvelix command runs a program under a policy and changes it while it runs. With the
control library, its header and the Python package with a pytest plugin.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The linked-in C++ runtime asks for glibc 2.36 (Debian 12).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.36)")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3, python3-pytest")
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
else()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()
# One package of two install components: everything `make install` installs but the Python
# package for the prefix's own Python, and that package where Debian's python3 looks.
set(CPACK_COMPONENTS_ALL Unspecified debian_python)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
include(CPack)
