# Build helpers shared by every folder: warnings, sanitizers, libraries made
# from a folder's sources, and test executables.

set(TUMBLERIX_WARNINGS -Wall -Wextra -Werror)
set(TUMBLERIX_SAN_FLAGS "")
if(TUMBLERIX_SANITIZE)
  set(TUMBLERIX_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(TUMBLERIX_FUZZ)
  # Every library carries the fuzzer's coverage; the fuzz targets add the
  # fuzzer's own main at link time.
  set(TUMBLERIX_SAN_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(TUMBLERIX_TSAN)
  set(TUMBLERIX_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
endif()
if(TUMBLERIX_SAN_FLAGS)
  add_compile_options(${TUMBLERIX_SAN_FLAGS})
  add_link_options(${TUMBLERIX_SAN_FLAGS})
endif()

# Warnings as errors for one of our own targets.
function(tumblerix_warnings target)
  target_compile_options(${target} PRIVATE ${TUMBLERIX_WARNINGS})
endfunction()

# tumblerix_library(NAME <lib> [SOURCES files...] [RECURSE] [EXCLUDE files...])
# A static library from the given sources, or from every .cpp of the current
# folder (and below with RECURSE). The folder is its public include directory
# (with every subfolder when RECURSE is given).
function(tumblerix_library)
  cmake_parse_arguments(ARG "RECURSE" "NAME" "SOURCES;EXCLUDE" ${ARGN})
  if(ARG_SOURCES)
    set(srcs ${ARG_SOURCES})
  elseif(ARG_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  set(kept "")
  foreach(src IN LISTS srcs)
    get_filename_component(abs ${src} ABSOLUTE)
    get_filename_component(base ${src} NAME)
    if(EXISTS ${abs} AND NOT base IN_LIST ARG_EXCLUDE)
      list(APPEND kept ${abs})
    endif()
  endforeach()
  if(NOT kept)
    set(kept ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${ARG_NAME} STATIC ${kept})
  tumblerix_warnings(${ARG_NAME})
  set(incs ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARG_RECURSE)
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    foreach(h IN LISTS headers)
      get_filename_component(dir ${h} DIRECTORY)
      list(APPEND incs ${dir})
    endforeach()
    list(REMOVE_DUPLICATES incs)
  endif()
  target_include_directories(${ARG_NAME} PUBLIC ${incs})
  target_link_libraries(${ARG_NAME} PUBLIC Threads::Threads)
endfunction()

# tumblerix_link(<lib> deps...): link <lib> to those of deps that exist.
# Called from the top level once every folder has declared its targets.
function(tumblerix_link target)
  if(NOT TARGET ${target})
    return()
  endif()
  foreach(dep IN LISTS ARGN)
    if(TARGET ${dep})
      target_link_libraries(${target} PUBLIC ${dep})
    endif()
  endforeach()
endfunction()

# GoogleTest is built from the sources Debian installs, so the same test
# framework serves the native, sanitizer and PowerPC builds.
macro(tumblerix_use_googletest)
  set(GTEST_SRC /usr/src/googletest CACHE PATH "GoogleTest sources")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${GTEST_SRC} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  include(GoogleTest)
endmacro()

# The emulator that runs the programs of a cross build, as one command line.
set(TUMBLERIX_EMULATOR_LINE "")
if(CMAKE_CROSSCOMPILING_EMULATOR)
  string(REPLACE ";" " " TUMBLERIX_EMULATOR_LINE "${CMAKE_CROSSCOMPILING_EMULATOR}")
endif()

# tumblerix_test(NAME <exe> SOURCES files... [LIBS libs...] [PROGRAMS targets...]
#                [FIXED_PORTS] [TIMEOUT seconds])
# One GoogleTest executable; every test case becomes its own ctest entry and
# so runs in a fresh process. FIXED_PORTS serialises the executable's cases
# with every other test that binds the system's fixed ports. Each of PROGRAMS
# is handed to the tests as the environment variable <TARGET>_PATH (dashes as
# underscores), and the
# emulator of a cross build as TEST_EMULATOR (empty natively).
function(tumblerix_test)
  cmake_parse_arguments(ARG "FIXED_PORTS" "NAME;TIMEOUT" "SOURCES;LIBS;PROGRAMS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  tumblerix_warnings(${ARG_NAME})
  target_link_libraries(${ARG_NAME} PRIVATE test_support ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  set(env "TEST_EMULATOR=${TUMBLERIX_EMULATOR_LINE}")
  foreach(prog IN LISTS ARG_PROGRAMS)
    string(TOUPPER ${prog} up)
    string(REPLACE "-" "_" up ${up})  # a shell drops variables whose names hold a dash
    list(APPEND env "${up}_PATH=$<TARGET_FILE:${prog}>")
    add_dependencies(${ARG_NAME} ${prog})
  endforeach()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_FIXED_PORTS)
    list(APPEND props RESOURCE_LOCK fixed_ports)
  endif()
  gtest_discover_tests(${ARG_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
  # The environment is set once the tests are known: discovery flattens a
  # list-valued property, which would keep only the first variable.
  set(env_file ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_environment.cmake)
  file(GENERATE OUTPUT ${env_file} CONTENT
    "set_tests_properties(\${${ARG_NAME}_TESTS} PROPERTIES ENVIRONMENT [==[${env}]==])\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${env_file})
endfunction()
