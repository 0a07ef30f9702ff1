# Build-time settings of the agent. They are written into one generated header; nothing at run time
# (no environment variable, no file) can change them in a shipped agent.
#
# The three addresses and the update key have no default: a build names its cloud and its key itself, so
# that nothing points a build at a cloud by accident. Only a development build (the dev, asan and tsan
# presets set KESTRIMOND_DEVELOPMENT_BUILD) may leave them empty; every other build must set all four.

option(KESTRIMOND_DEVELOPMENT_BUILD
    "A development build: the cloud addresses and the update key may be empty, and update addresses may be plain http on the loopback host (set by the dev presets)" OFF)

set(KESTRIMOND_CLOUD_BASE "" CACHE STRING "Base address of the cloud functions")
set(KESTRIMOND_SITE_BASE "" CACHE STRING "Base address of the maker's web site")
set(KESTRIMOND_STORAGE_BASE "" CACHE STRING "Base address of the update storage")
set(KESTRIMOND_UPDATE_PUBKEY "" CACHE STRING
    "Base64 of the minisign public-key file that release packages are signed with (empty: no update verifies)")
set(KESTRIMOND_FONT_CSS_HOST "https://fonts.googleapis.com" CACHE STRING "Host of the web-font style sheet")
set(KESTRIMOND_FONT_FILES_HOST "https://fonts.gstatic.com" CACHE STRING "Host of the web-font files")

include(${CMAKE_CURRENT_LIST_DIR}/update_key.cmake)

if(NOT KESTRIMOND_DEVELOPMENT_BUILD)
    set(missing "")
    foreach(setting KESTRIMOND_CLOUD_BASE KESTRIMOND_SITE_BASE KESTRIMOND_STORAGE_BASE KESTRIMOND_UPDATE_PUBKEY)
        if("${${setting}}" STREQUAL "")
            list(APPEND missing ${setting})
        endif()
    endforeach()
    if(missing)
        list(JOIN missing ", " missing_text)
        message(FATAL_ERROR
            "A build that is not a development build must set every cloud address and the update key; "
            "empty: ${missing_text}. Give each with -D<name>=<value> (see the settings table of README.md), "
            "or use the dev preset for a development build.")
    endif()
endif()

# An address is accepted when it is https, or plain http on a loopback host (development and tests).
function(kestrimond_check_address name)
    set(value "${${name}}")
    if(value STREQUAL "" AND KESTRIMOND_DEVELOPMENT_BUILD)
        return()
    endif()
    if(value MATCHES "^https://[^/]+")
        return()
    endif()
    if(value MATCHES "^http://(127\\.[0-9]+\\.[0-9]+\\.[0-9]+|localhost|\\[::1\\])(:[0-9]+)?(/.*)?$")
        return()
    endif()
    message(FATAL_ERROR
        "${name} is \"${value}\": a build-time address must use https, "
        "unless it is on the loopback host (127.0.0.1, localhost or [::1]).")
endfunction()

# Outside a development build the agent fetches the update manifest and packages over https only: a plain
# http storage address, even on the loopback host, would build an agent that can never update.
if(NOT KESTRIMOND_DEVELOPMENT_BUILD AND KESTRIMOND_STORAGE_BASE MATCHES "^[Hh][Tt][Tt][Pp]:")
    message(FATAL_ERROR
        "KESTRIMOND_STORAGE_BASE is \"${KESTRIMOND_STORAGE_BASE}\": a build that is not a development build "
        "fetches the update manifest and packages over https only, so its storage address must be https "
        "(loopback included).")
endif()

foreach(setting KESTRIMOND_CLOUD_BASE KESTRIMOND_SITE_BASE KESTRIMOND_STORAGE_BASE
                KESTRIMOND_FONT_CSS_HOST KESTRIMOND_FONT_FILES_HOST)
    kestrimond_check_address(${setting})
    string(REGEX REPLACE "/+$" "" ${setting} "${${setting}}")
endforeach()

if(NOT KESTRIMOND_UPDATE_PUBKEY STREQUAL "")
    kestrimond_check_update_key("${KESTRIMOND_UPDATE_PUBKEY}" key_problem)
    if(key_problem)
        message(FATAL_ERROR "KESTRIMOND_UPDATE_PUBKEY is not a minisign public-key file in base64: ${key_problem}")
    endif()
endif()

if(KESTRIMOND_DEVELOPMENT_BUILD)
    set(KESTRIMOND_DEVELOPMENT_BUILD_VALUE true)
else()
    set(KESTRIMOND_DEVELOPMENT_BUILD_VALUE false)
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.hpp @ONLY)
