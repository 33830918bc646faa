# Read by cpack for each generator: the .deb's binaries are stripped, as Debian's policy asks; the
# tarball keeps its symbols for the debugger.
if(CPACK_GENERATOR STREQUAL "DEB")
    set(CPACK_STRIP_FILES ON)
endif()
