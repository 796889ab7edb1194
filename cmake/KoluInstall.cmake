# Installs every library that exists, its headers, a CMake package (find_package(kolu CONFIG)
# gives kolu::<library>) and one pkg-config file per library.
include(CMakePackageConfigHelpers)
get_property(kolu_libs GLOBAL PROPERTY KOLU_LIBRARIES)
if(kolu_libs)
  install(TARGETS ${kolu_libs} EXPORT koluTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT koluTargets NAMESPACE kolu:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kolu)
  foreach(lib IN LISTS kolu_libs)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/${lib} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
    if(EXISTS ${PROJECT_SOURCE_DIR}/include/${lib}.h)
      install(FILES ${PROJECT_SOURCE_DIR}/include/${lib}.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
    endif()
    set(KOLU_PC_NAME ${lib})
    configure_file(${PROJECT_SOURCE_DIR}/cmake/kolu.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${lib}.pc @ONLY)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${lib}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  endforeach()
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/koluConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/koluConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kolu)
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/koluConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/koluConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/koluConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kolu)
endif()
