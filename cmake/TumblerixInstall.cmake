# What `cmake --install` puts where, by target name: the locks where daemons
# live, the tools on the user's path, the session scripts as helpers of the
# package, the Wireshark plugin where Wireshark loads its global Lua plugins,
# the manual pages, the documents, and the service units with their user and
# the optional firewall rules. Every path is taken from the prefix given at
# install time (--prefix, DESTDIR staging), never from the build tree.

set(TUMBLERIX_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/tumblerix CACHE STRING
  "Where the documents go, under the prefix")
set(TUMBLERIX_HELPERDIR ${CMAKE_INSTALL_LIBEXECDIR}/tumblerix CACHE STRING
  "Where the session scripts go, under the prefix")
set(TUMBLERIX_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
  "Where the service units go, under the prefix unless absolute")
set(TUMBLERIX_SYSUSERS_DIR lib/sysusers.d CACHE STRING
  "Where the service user's sysusers.d entry goes, under the prefix unless absolute")
# The firewall rules' place, read by the optional unit: an operator's copy
# of the shipped example (the package installs it there), never a file
# under /usr/share/doc.
set(TUMBLERIX_RULESET /etc/tumblerix/tumblerix-ports.nft CACHE FILEPATH
  "The firewall rules file the optional unit loads")

# Wireshark loads global Lua plugins from one folder, which tshark names; the
# same folder under this prefix is the plugin's place (with prefix /usr it is
# the one tshark reads). Without tshark, the Debian layout.
if(NOT DEFINED TUMBLERIX_WIRESHARK_LUA_DIR)
  set(lua_dir lib/wireshark/plugins)
  if(CMAKE_LIBRARY_ARCHITECTURE)
    set(lua_dir lib/${CMAKE_LIBRARY_ARCHITECTURE}/wireshark/plugins)
  endif()
  find_program(TSHARK tshark)
  if(TSHARK AND NOT CMAKE_CROSSCOMPILING)
    execute_process(COMMAND ${TSHARK} -G folders OUTPUT_VARIABLE folders ERROR_QUIET
                    RESULT_VARIABLE folders_status)
    if(folders_status EQUAL 0 AND folders MATCHES "Global Lua Plugins:[ \t]*/usr/([^\n]*)")
      set(lua_dir ${CMAKE_MATCH_1})
    endif()
  endif()
  set(TUMBLERIX_WIRESHARK_LUA_DIR ${lua_dir} CACHE STRING
    "Where Wireshark's global Lua plugins are loaded from, under the prefix")
endif()

set(TUMBLERIX_LOCKS pdTumblerix Tumblerix)
set(TUMBLERIX_TOOLS tumblerix-panel tumblerix-pf-peer tumblerix-monitor tumblerix-flood)
install(TARGETS ${TUMBLERIX_LOCKS} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS ${TUMBLERIX_TOOLS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# They link none of the build's libraries dynamically: what is installed is
# the program as built and tested, never relinked (nor can a cross build be).
set_target_properties(${TUMBLERIX_LOCKS} ${TUMBLERIX_TOOLS} PROPERTIES
  BUILD_WITH_INSTALL_RPATH ON)
install(FILES tools/wireshark/tumblerix.lua DESTINATION ${TUMBLERIX_WIRESHARK_LUA_DIR})
install(FILES README.md docs/architecture.md docs/protocol.md docs/reliability.md
              docs/security.md docs/porting.md docs/wireshark.md
        DESTINATION ${TUMBLERIX_DOCDIR})
install(FILES tools/service/tumblerix-ports.nft DESTINATION ${TUMBLERIX_DOCDIR}/examples)

# The manual pages, their version written in at configure time.
set(TUMBLERIX_MAN_PAGES pdTumblerix.8 Tumblerix.8 tumblerix-panel.1 tumblerix-pf-peer.1
    tumblerix-monitor.1 tumblerix-flood.1 tumblerix-run-session.1 tumblerix-capture-session.1)
set(TUMBLERIX_MAN_DIR ${PROJECT_BINARY_DIR}/man)
foreach(page IN LISTS TUMBLERIX_MAN_PAGES)
  configure_file(docs/man/${page}.in ${TUMBLERIX_MAN_DIR}/${page} @ONLY)
  string(REGEX MATCH "[0-9]$" section ${page})
  install(FILES ${TUMBLERIX_MAN_DIR}/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

# tumblerix_install_stamped(SOURCE <file> DESTINATION <dir> [RENAME <name>]
#                           [PROGRAM] [REQUIRE lines...])
# Installs a copy of SOURCE in which the install-time places are written:
# @SBINDIR@, @BINDIR@, @RULESET@ and @VERSION@ (nothing else that looks alike), and each line
# `installed_NAME=""` of a script (NAME sbin, bin or version) given its
# value. Every line of REQUIRE must be there, so a script whose lines have
# changed stops the install instead of running from the build tree.
# DESTINATION is taken under the install-time prefix unless absolute.
function(tumblerix_install_stamped)
  cmake_parse_arguments(ARG "PROGRAM" "SOURCE;DESTINATION;RENAME" "REQUIRE" ${ARGN})
  get_filename_component(name ${ARG_SOURCE} NAME)
  string(REGEX REPLACE "\\.in$" "" name ${name})
  if(ARG_RENAME)
    set(name ${ARG_RENAME})
  endif()
  set(permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  if(ARG_PROGRAM)
    list(APPEND permissions OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
  endif()
  install(CODE "
    set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
    set(destination \"${ARG_DESTINATION}\")
    if(NOT IS_ABSOLUTE \"\${destination}\")
      set(destination \"\${prefix}/\${destination}\")
    endif()
    set(SBINDIR \"\${prefix}/${CMAKE_INSTALL_SBINDIR}\")
    set(BINDIR \"\${prefix}/${CMAKE_INSTALL_BINDIR}\")
    set(RULESET \"${TUMBLERIX_RULESET}\")
    set(VERSION \"${PROJECT_VERSION}\")
    file(READ \"${PROJECT_SOURCE_DIR}/${ARG_SOURCE}\" text)
    foreach(line IN ITEMS ${ARG_REQUIRE})
      string(FIND \"\${text}\" \"\${line}\" at)
      if(at EQUAL -1)
        message(FATAL_ERROR \"${ARG_SOURCE} has no line \${line}: its installed copy would not find the installed programs\")
      endif()
    endforeach()
    string(REPLACE \"installed_sbin=\\\"\\\"\" \"installed_sbin=\\\"\${SBINDIR}\\\"\" text \"\${text}\")
    string(REPLACE \"installed_bin=\\\"\\\"\" \"installed_bin=\\\"\${BINDIR}\\\"\" text \"\${text}\")
    string(REPLACE \"installed_version=\\\"\\\"\" \"installed_version=\\\"\${VERSION}\\\"\" text \"\${text}\")
    foreach(word SBINDIR BINDIR RULESET VERSION)
      string(REPLACE \"@\${word}@\" \"\${\${word}}\" text \"\${text}\")
    endforeach()
    set(stamped \"${PROJECT_BINARY_DIR}/stamped/${name}\")
    file(WRITE \"\${stamped}\" \"\${text}\")
    file(INSTALL DESTINATION \"\${destination}\" TYPE FILE FILES \"\${stamped}\"
         PERMISSIONS ${permissions})
  ")
endfunction()

tumblerix_install_stamped(SOURCE tools/panel/run-session DESTINATION ${TUMBLERIX_HELPERDIR}
  PROGRAM REQUIRE "installed_sbin=\\\"\\\"" "installed_bin=\\\"\\\"")
tumblerix_install_stamped(SOURCE tools/wireshark/capture-session
  DESTINATION ${TUMBLERIX_HELPERDIR} PROGRAM)
foreach(unit tumblerix.service tumblerix-standalone.service tumblerix-ports.service)
  tumblerix_install_stamped(SOURCE tools/service/${unit}.in
    DESTINATION ${TUMBLERIX_SYSTEMD_UNIT_DIR})
endforeach()
tumblerix_install_stamped(SOURCE tools/service/tumblerix.sysusers
  DESTINATION ${TUMBLERIX_SYSUSERS_DIR} RENAME tumblerix.conf)
