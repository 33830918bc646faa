include(CMakePackageConfigHelpers)

install(TARGETS VornNetShfeMdApi
    EXPORT VornNetShfeMdApiTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT devel
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT devel)

# The AF_XDP module goes beside the library, where the library looks for it first. It is loaded, never
# linked against, so it has no development link.
if(TARGET VornNetShfeMdXdp)
    install(TARGETS VornNetShfeMdXdp
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT xdp NAMELINK_SKIP)
endif()

set(VORN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VornNetShfeMdApi)
install(EXPORT VornNetShfeMdApiTargets
    NAMESPACE VornNetShfeMdApi::
    DESTINATION ${VORN_CMAKE_DIR}
    COMPONENT devel)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VornNetShfeMdApiConfig.cmake.in
    ${PROJECT_BINARY_DIR}/VornNetShfeMdApiConfig.cmake
    INSTALL_DESTINATION ${VORN_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VornNetShfeMdApiConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/VornNetShfeMdApiConfig.cmake
    ${PROJECT_BINARY_DIR}/VornNetShfeMdApiConfigVersion.cmake
    DESTINATION ${VORN_CMAKE_DIR}
    COMPONENT devel)

# relative to the .pc file, so that a copy unpacked anywhere (a tarball, dpkg -x) still works
file(RELATIVE_PATH VORN_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" VORN_PC_TO_PREFIX "${VORN_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/VornNetShfeMdApi.pc.in
    ${PROJECT_BINARY_DIR}/VornNetShfeMdApi.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/VornNetShfeMdApi.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT devel)

# vornmd stat's exporter as a systemd service, shipped with the tools; no maintainer script enables it
if(TARGET vornmd)
    install(FILES ${PROJECT_SOURCE_DIR}/tools/vornmd/vornmd-stat.service
        DESTINATION lib/systemd/system
        COMPONENT tools)
endif()
