# Installs the build tree into a fresh prefix, then builds and runs a consumer and the example
# server against that prefix alone, and checks the pkg-config file.
# Usage: cmake -DBUILD_DIR=<build> -DWORK_DIR=<scratch> -DSOURCE_DIR=<source> -P check_package.cmake
function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}\n${err}")
    endif()
    set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix "${WORK_DIR}/prefix")
# Consumers are compiled like this build (a sanitizer build needs its runtime in them too).
set(consumer_flags "-DCMAKE_CXX_FLAGS=${CONSUMER_CXX_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${CONSUMER_LINKER_FLAGS}")
separate_arguments(plain_flags UNIX_COMMAND "${CONSUMER_CXX_FLAGS} ${CONSUMER_LINKER_FLAGS}")
# Every consumer project is configured against the prefix alone.
set(on_prefix -G Ninja "-DCMAKE_PREFIX_PATH=${prefix}" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)

# Configures and builds examples/<folder> as a standalone project on the prefix, then runs its
# <program> --help.
function(check_example folder program)
    run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/examples/${folder}" -B "${WORK_DIR}/${folder}"
        ${on_prefix} ${consumer_flags})
    run(${CMAKE_COMMAND} --build "${WORK_DIR}/${folder}")
    run("${WORK_DIR}/${folder}/${program}" --help)
endfunction()
file(REMOVE_RECURSE "${WORK_DIR}")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

set(installed_files
    include/KemWebSocket/kemwebsocket_export.h include/HBXLogger/hbxlogger_export.h
    lib/cmake/KemWebSocketCommon/KemWebSocketCommonConfig.cmake
    lib/cmake/KemWebSocketCommon/KemWebSocketCommonConfigVersion.cmake
    lib/pkgconfig/kemwebsocketcommon.pc lib/libKemWebSocketCommon.so lib/libHBXLogger.so)
if(WITH_SERVER)
    list(APPEND installed_files
        include/KemWebSocketServer/server.h include/KemWebSocketServer/kemwebsocketserver_export.h
        lib/pkgconfig/kemwebsocketserver.pc lib/libKemWebSocketServer.so)
endif()
if(WITH_CLIENT)
    list(APPEND installed_files
        include/KemWebSocketClient/client.h include/KemWebSocketClient/kemwebsocketclient_export.h
        lib/pkgconfig/kemwebsocketclient.pc lib/libKemWebSocketClient.so)
endif()
foreach(file IN LISTS installed_files)
    if(NOT EXISTS "${prefix}/${file}")
        message(FATAL_ERROR "not installed: ${file}")
    endif()
endforeach()

# The installed programs find the installed libraries by themselves, wherever the prefix is.
unset(ENV{LD_LIBRARY_PATH})
set(installed_programs)
if(WITH_SERVER)
    list(APPEND installed_programs kem-websocket-server kem-chat-server)
endif()
if(WITH_CLIENT)
    list(APPEND installed_programs kem-chat-client)
endif()
foreach(program IN LISTS installed_programs)
    run("${prefix}/bin/${program}" --help)
endforeach()

# The consumer, with the README's C++ example in it: configure, build, run.
file(READ "${SOURCE_DIR}/README.md" readme)
if(NOT readme MATCHES "```cpp\n([^`]*)```")
    message(FATAL_ERROR "README.md has no C++ example")
endif()
file(WRITE "${WORK_DIR}/readme_example.cpp" "${CMAKE_MATCH_1}")
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/package/consumer" -B "${WORK_DIR}/consumer"
    ${on_prefix} "-DKEMWS_README_EXAMPLE=${WORK_DIR}/readme_example.cpp" ${consumer_flags})
run(${CMAKE_COMMAND} --build "${WORK_DIR}/consumer")
run("${WORK_DIR}/consumer/consumer")
if(NOT run_output MATCHES "\"errorMessage\":\"Invalid type\",\"uuid\":\"c-1\"")
    message(FATAL_ERROR "unexpected consumer output: ${run_output}")
endif()

if(WITH_SERVER)
    # The README's own server: its source and its CMakeLists.txt, built against the prefix alone and
    # talked to over WebSocket.
    if(NOT readme MATCHES "```cpp\n(// my_server.cpp[^`]*)```")
        message(FATAL_ERROR "README.md has no server example")
    endif()
    file(WRITE "${WORK_DIR}/my_server/my_server.cpp" "${CMAKE_MATCH_1}")
    if(NOT readme MATCHES "```cmake\n(# CMakeLists.txt of my_server[^`]*)```")
        message(FATAL_ERROR "README.md has no CMakeLists.txt for the server example")
    endif()
    file(WRITE "${WORK_DIR}/my_server/CMakeLists.txt" "${CMAKE_MATCH_1}")
    run(${CMAKE_COMMAND} -S "${WORK_DIR}/my_server" -B "${WORK_DIR}/my_server/build" ${on_prefix}
        "-DCMAKE_CXX_FLAGS=${CONSUMER_CXX_FLAGS} -Wall -Wextra -Werror"
        "-DCMAKE_EXE_LINKER_FLAGS=${CONSUMER_LINKER_FLAGS}")
    run(${CMAKE_COMMAND} --build "${WORK_DIR}/my_server/build")
    run("${PYTHON3}" "${SOURCE_DIR}/tests/package/talk_to_server.py"
        "${WORK_DIR}/my_server/build/my-server")
endif()

# Another major version is refused.
file(WRITE "${WORK_DIR}/major/CMakeLists.txt" [=[
cmake_minimum_required(VERSION 3.25)
project(MajorVersionCheck LANGUAGES CXX)
find_package(KemWebSocketCommon 2 QUIET)
if(KemWebSocketCommon_FOUND)
    message(FATAL_ERROR "version 2 was accepted")
endif()
find_package(KemWebSocketCommon 1 REQUIRED)
]=])
run(${CMAKE_COMMAND} -S "${WORK_DIR}/major" -B "${WORK_DIR}/major/build" ${on_prefix})

# The examples are standalone projects too: the servers on the installed host, the chat client on
# the installed client library.
if(WITH_SERVER)
    check_example(websocket_server kem-websocket-server)
    check_example(chat_server kem-chat-server)
endif()
if(WITH_CLIENT)
    check_example(chat_client kem-chat-client)
endif()

# pkg-config gives what a plain compiler line needs.
set(ENV{PKG_CONFIG_PATH} "${prefix}/lib/pkgconfig")
run(pkg-config --cflags --libs kemwebsocketcommon)
string(STRIP "${run_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
# The .pc file's rpath lets the program find the libraries with no LD_LIBRARY_PATH.
run(c++ -std=c++17 ${plain_flags} "${SOURCE_DIR}/tests/package/consumer/main.cpp" ${flags}
    -o "${WORK_DIR}/pkg-consumer")
unset(ENV{LD_LIBRARY_PATH})
run("${WORK_DIR}/pkg-consumer")
if(WITH_SERVER)
    run(pkg-config --cflags --libs kemwebsocketserver)
    string(STRIP "${run_output}" server_flags)
    if(NOT server_flags MATCHES "-lKemWebSocketServer" OR NOT server_flags MATCHES "-lQt6Network")
        message(FATAL_ERROR "kemwebsocketserver.pc gives ${server_flags}")
    endif()
endif()
if(WITH_CLIENT)
    run(pkg-config --cflags --libs kemwebsocketclient)
    if(NOT run_output MATCHES "-lKemWebSocketClient")
        message(FATAL_ERROR "pkg-config kemwebsocketclient lacks the library: ${run_output}")
    endif()
endif()
message(STATUS "package installs, and consumers build against ${prefix}")
