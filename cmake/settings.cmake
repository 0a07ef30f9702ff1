# Build-time settings of the agent. They are written into one generated header; nothing at run time
# (no environment variable, no file) can change them in a shipped agent.

set(KESTRIMOND_CLOUD_BASE "https://api.kestrimond.com" CACHE STRING "Base address of the cloud functions")
set(KESTRIMOND_SITE_BASE "https://kestrimond.com" CACHE STRING "Base address of the maker's web site")
set(KESTRIMOND_STORAGE_BASE "https://storage.kestrimond.com" CACHE STRING "Base address of the update storage")
set(KESTRIMOND_UPDATE_PUBKEY "" CACHE STRING
    "Base64 of the minisign public-key file that release packages are signed with (empty: no update verifies)")
option(KESTRIMOND_DEVELOPMENT_BUILD
    "A development build: update addresses may be plain http on the loopback host (the dev preset sets it)" OFF)
set(KESTRIMOND_FONT_CSS_HOST "https://fonts.googleapis.com" CACHE STRING "Host of the web-font style sheet")
set(KESTRIMOND_FONT_FILES_HOST "https://fonts.gstatic.com" CACHE STRING "Host of the web-font files")

# An address is accepted when it is https, or plain http on a loopback host (development and tests).
function(kestrimond_check_address name)
    set(value "${${name}}")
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

foreach(setting KESTRIMOND_CLOUD_BASE KESTRIMOND_SITE_BASE KESTRIMOND_STORAGE_BASE
                KESTRIMOND_FONT_CSS_HOST KESTRIMOND_FONT_FILES_HOST)
    kestrimond_check_address(${setting})
    string(REGEX REPLACE "/+$" "" ${setting} "${${setting}}")
endforeach()
if(KESTRIMOND_UPDATE_PUBKEY MATCHES "[^A-Za-z0-9+/=]")
    message(FATAL_ERROR "KESTRIMOND_UPDATE_PUBKEY must be base64 text")
endif()

if(KESTRIMOND_DEVELOPMENT_BUILD)
    set(KESTRIMOND_DEVELOPMENT_BUILD_VALUE true)
else()
    set(KESTRIMOND_DEVELOPMENT_BUILD_VALUE false)
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.hpp @ONLY)
