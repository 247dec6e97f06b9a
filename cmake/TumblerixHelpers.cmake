# Build helpers shared by every folder: warnings, sanitizers, our libraries
# and programs, and test executables.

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

# The system libraries our targets may name plainly; everything else is a
# target, named with its namespace (tumblerix::, Threads::, GTest::).
set(TUMBLERIX_SYSTEM_LIBS util atomic ${CMAKE_DL_LIBS})

# tumblerix_links(<target> PUBLIC|PRIVATE links...): warnings as errors, and
# the links, each checked first: the configure stops when a link is neither a
# namespaced target, a path nor one of the system libraries above, since a
# plain name would reach the linker as -l<name> and fail there, or not at all.
function(tumblerix_links target scope)
  tumblerix_warnings(${target})
  foreach(link IN LISTS ARGN)
    if(NOT link MATCHES "::" AND NOT IS_ABSOLUTE "${link}" AND NOT link IN_LIST TUMBLERIX_SYSTEM_LIBS)
      message(FATAL_ERROR "${target} links to \"${link}\": name our libraries tumblerix::${link}")
    endif()
  endforeach()
  if(ARGN)
    target_link_libraries(${target} ${scope} ${ARGN})
  endif()
endfunction()

# tumblerix_library(NAME <lib> SOURCES files... [LINKS targets...])
# A static library of exactly the given sources, with its folder as public
# include directory, linking exactly LINKS. It is also known as
# tumblerix::<lib>; link our libraries by that name, so that a misspelt one
# is a configure error rather than a plain library name left to the linker.
function(tumblerix_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LINKS" ${ARGN})
  add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
  add_library(tumblerix::${ARG_NAME} ALIAS ${ARG_NAME})
  target_include_directories(${ARG_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  tumblerix_links(${ARG_NAME} PUBLIC ${ARG_LINKS})
endfunction()

# tumblerix_program(NAME <exe> SOURCES files... [LINKS targets...])
# One of our programs, linking exactly LINKS.
function(tumblerix_program)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LINKS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  tumblerix_links(${ARG_NAME} PRIVATE ${ARG_LINKS})
endfunction()

# GoogleTest is built from the sources Debian installs, so the same test
# framework serves the native, sanitizer and PowerPC builds. Only the tests
# need it: configure with -DTUMBLERIX_TESTS=OFF to build the programs alone.
macro(tumblerix_use_googletest)
  set(GTEST_SRC /usr/src/googletest CACHE PATH "GoogleTest sources")
  if(NOT EXISTS ${GTEST_SRC}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${GTEST_SRC}: install them "
      "(Debian/Ubuntu: googletest libgtest-dev libgmock-dev; cmake/install-deps test does), "
      "point GTEST_SRC at them, or configure with -DTUMBLERIX_TESTS=OFF to build without the tests")
  endif()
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
  tumblerix_links(${ARG_NAME} PRIVATE tumblerix::support tumblerix::wire_facts ${ARG_LIBS} GTest::gmock
    GTest::gtest_main)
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

# tumblerix_pytest(NAME <test> SCRIPT <file> [ARGS pytest-arguments...]
#                  [ENV VAR=value...] [NATIVE_ONLY "why"] [FIXED_PORTS] [TIMEOUT s])
# A test run under pytest by the tests' Python (TUMBLERIX_PYTHON3). Where
# there is none, or in a cross build for a NATIVE_ONLY test, it reports
# itself skipped, saying why, with ctest's skip code.
function(tumblerix_pytest)
  cmake_parse_arguments(ARG "FIXED_PORTS" "NAME;SCRIPT;TIMEOUT;NATIVE_ONLY" "ARGS;ENV" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(NOT TUMBLERIX_PYTHON3)
    add_test(NAME ${ARG_NAME} COMMAND sh -c "echo 'SKIP: python3 is not installed'; exit 77")
  elseif(ARG_NATIVE_ONLY AND CMAKE_CROSSCOMPILING)
    add_test(NAME ${ARG_NAME} COMMAND sh -c "echo 'SKIP: ${ARG_NATIVE_ONLY}'; exit 77")
  else()
    add_test(NAME ${ARG_NAME}
             COMMAND ${TUMBLERIX_PYTHON3} -m pytest -q -p no:cacheprovider ${ARG_ARGS} ${ARG_SCRIPT})
    set_tests_properties(${ARG_NAME} PROPERTIES
                         ENVIRONMENT "${ARG_ENV};PYTHONDONTWRITEBYTECODE=1")
  endif()
  set_tests_properties(${ARG_NAME} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT ${ARG_TIMEOUT})
  if(ARG_FIXED_PORTS)
    set_tests_properties(${ARG_NAME} PROPERTIES RESOURCE_LOCK fixed_ports)
  endif()
endfunction()
