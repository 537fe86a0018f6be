# The extension as a self-contained binary wheel ships it: for machines that have none of the
# build's system packages. auditwheel copies in the shared libraries when the wheel is repaired;
# this part does what it cannot.
option(QUORVEL_WHEEL "Build the extension for a self-contained binary wheel" OFF)
if(QUORVEL_WHEEL)
  # The compiler's libstdc++ is newer than the oldest systems whose glibc the wheel can serve;
  # linked in, and kept out of the extension's exported symbols, it no longer sets the floor.
  # Dropping unused sections also drops the parts of it that would call functions of the newest
  # glibc (std::random_device, which nothing here uses).
  target_link_options(_core PRIVATE -static-libstdc++ -Wl,--exclude-libs,ALL -Wl,--gc-sections)

  # The FreeTDS ODBC driver is loaded by path, not linked, so it goes into the package where
  # the store looks first (kBundledTdsDriver in store/client_settings.hpp).
  find_file(QUORVEL_TDS_DRIVER_FILE libtdsodbc.so
    PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/odbc /usr/lib/odbc /usr/lib64/odbc
          /usr/lib64 /usr/lib /usr/local/lib/odbc /usr/local/lib
    NO_DEFAULT_PATH)
  if(NOT QUORVEL_TDS_DRIVER_FILE)
    message(FATAL_ERROR "QUORVEL_WHEEL needs the FreeTDS ODBC driver libtdsodbc.so (Debian package tdsodbc)")
  endif()
  get_filename_component(QUORVEL_TDS_DRIVER_REAL "${QUORVEL_TDS_DRIVER_FILE}" REALPATH)
  install(FILES "${QUORVEL_TDS_DRIVER_REAL}" DESTINATION quorvel/_odbc RENAME libtdsodbc.so)
endif()
