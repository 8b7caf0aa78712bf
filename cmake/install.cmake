# Installs the library, our logging library, the server host, the client, their headers, the
# CMake package and a pkg-config file for each library.
include(CMakePackageConfigHelpers)

set(KEMWS_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/KemWebSocketCommon")

set(kemws_installed_targets HBXLogger KemWebSocketCommon)
if(TARGET KemWebSocketServer)
    list(APPEND kemws_installed_targets KemWebSocketServer)
endif()
if(TARGET KemWebSocketClient)
    list(APPEND kemws_installed_targets KemWebSocketClient)
endif()
foreach(target IN LISTS kemws_installed_targets)
    install(TARGETS ${target}
        EXPORT ${target}Targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
endforeach()

install(FILES
        Common/KemWebSocket/client_message.h
        Common/KemWebSocket/client_message_factory.h
        Common/KemWebSocket/json_keys.h
        Common/KemWebSocket/logger.h
        Common/KemWebSocket/reply_message.h
        "${PROJECT_BINARY_DIR}/include/KemWebSocket/kemwebsocket_export.h"
    DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/KemWebSocket"
    COMPONENT Development)
install(FILES
        HBXLogger/HBXLoggerBootstrap.h
        HBXLogger/HBXQtLogger.h
        HBXLogger/IHBXLogger.h
        "${PROJECT_BINARY_DIR}/include/HBXLogger/hbxlogger_export.h"
    DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/HBXLogger"
    COMPONENT Development)

# The same target names as inside this tree: KemWebSocket::Common and HBX::Logger.
install(EXPORT HBXLoggerTargets
    NAMESPACE HBX::
    DESTINATION "${KEMWS_INSTALL_CMAKEDIR}"
    COMPONENT Development)
install(EXPORT KemWebSocketCommonTargets
    NAMESPACE KemWebSocket::
    DESTINATION "${KEMWS_INSTALL_CMAKEDIR}"
    COMPONENT Development)
if(TARGET KemWebSocketServer)
    install(FILES ${KEMWS_SERVER_PUBLIC_HEADERS}
        DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/KemWebSocketServer"
        COMPONENT Development)
    # KemWebSocket::Server, found through the same package.
    install(EXPORT KemWebSocketServerTargets
        NAMESPACE KemWebSocket::
        DESTINATION "${KEMWS_INSTALL_CMAKEDIR}"
        COMPONENT Development)
endif()
if(TARGET KemWebSocketClient)
    install(FILES ${KEMWS_CLIENT_PUBLIC_HEADERS}
        DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/KemWebSocketClient"
        COMPONENT Development)
    # KemWebSocket::Client, found through the same package.
    install(EXPORT KemWebSocketClientTargets
        NAMESPACE KemWebSocket::
        DESTINATION "${KEMWS_INSTALL_CMAKEDIR}"
        COMPONENT Development)
endif()

configure_package_config_file(cmake/KemWebSocketCommonConfig.cmake.in
    "${PROJECT_BINARY_DIR}/KemWebSocketCommonConfig.cmake"
    INSTALL_DESTINATION "${KEMWS_INSTALL_CMAKEDIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/KemWebSocketCommonConfigVersion.cmake"
    COMPATIBILITY SameMajorVersion)
install(FILES
        "${PROJECT_BINARY_DIR}/KemWebSocketCommonConfig.cmake"
        "${PROJECT_BINARY_DIR}/KemWebSocketCommonConfigVersion.cmake"
    DESTINATION "${KEMWS_INSTALL_CMAKEDIR}"
    COMPONENT Development)

file(RELATIVE_PATH KEMWS_PC_PREFIX_FROM_PCFILEDIR "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" KEMWS_PC_PREFIX_FROM_PCFILEDIR "${KEMWS_PC_PREFIX_FROM_PCFILEDIR}")
# One .pc file per library that is built, named after it in lower case.
foreach(kemws_library IN ITEMS KemWebSocketCommon KemWebSocketServer KemWebSocketClient)
    if(TARGET ${kemws_library})
        string(TOLOWER ${kemws_library} kemws_pc_name)
        configure_file(cmake/${kemws_pc_name}.pc.in "${PROJECT_BINARY_DIR}/${kemws_pc_name}.pc" @ONLY)
        install(FILES "${PROJECT_BINARY_DIR}/${kemws_pc_name}.pc"
            DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
            COMPONENT Development)
    endif()
endforeach()
