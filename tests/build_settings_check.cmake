# Checks of the build-time settings, run by ctest as a CMake script:
#   cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch folder> -P build_settings_check.cmake
# 1. The form check of the update key, on a table of key files.
# 2. A configure of the release preset that lacks settings fails and names exactly the empty ones; one with
#    a plain http storage address fails and names it.
# 3. The release files (changelog, metainfo, manual page) against the project's version, on a table of
#    changed copies of the tree's own files.

cmake_minimum_required(VERSION 3.25)
include(${SOURCE_DIR}/cmake/update_key.cmake)
include(${SOURCE_DIR}/cmake/release_files.cmake)

set(failures 0)
macro(fail message)
    message(SEND_ERROR "${message}")
    math(EXPR failures "${failures} + 1")
endmacro()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

# The base64 of a text, by coreutils' base64 (the setting's form: base64 of the whole key file).
function(base64_of text out)
    file(WRITE "${WORK_DIR}/key.txt" "${text}")
    execute_process(COMMAND base64 -w0 "${WORK_DIR}/key.txt" OUTPUT_VARIABLE encoded RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "base64 failed: ${status}")
    endif()
    set(${out} "${encoded}" PARENT_SCOPE)
endfunction()

# A key file as minisign writes it (the key is a sample made for this test; its secret half is gone).
set(comment "untrusted comment: minisign public key D31AD114A0CD784A")
set(key_line "RWRKeM2gFNEa04HhO5dbflAWO35MfaRoPUXX5NLmPR41rlEskCWtFh8d")

# Each case: a name, the key file's text, and a part of the problem ("" when the key is well formed).
set(case_names
    minisign_file without_final_line_break windows_line_breaks
    no_comment_line wrong_comment three_lines short_key long_key other_algorithm)
set(minisign_file_text "${comment}\n${key_line}\n")
set(minisign_file_problem "")
set(without_final_line_break_text "${comment}\n${key_line}")
set(without_final_line_break_problem "")
set(windows_line_breaks_text "${comment}\r\n${key_line}\r\n")
set(windows_line_breaks_problem "")
set(no_comment_line_text "${key_line}\n")
set(no_comment_line_problem "two lines")
set(wrong_comment_text "comment: minisign public key D31AD114A0CD784A\n${key_line}\n")
set(wrong_comment_problem "untrusted comment")
set(three_lines_text "${comment}\n${key_line}\n${key_line}\n")
set(three_lines_problem "two lines")
string(SUBSTRING "${key_line}" 0 55 short_key)
set(short_key_text "${comment}\n${short_key}\n")
set(short_key_problem "56 characters beginning with RW")
set(long_key_text "${comment}\n${key_line}AAAA\n")
set(long_key_problem "56 characters beginning with RW")
# "RWb" decodes to "Ef": not an Ed25519 key.
string(SUBSTRING "${key_line}" 3 53 key_rest)
set(other_algorithm_text "${comment}\nRWb${key_rest}\n")
set(other_algorithm_problem "56 characters beginning with RW")

foreach(name ${case_names})
    base64_of("${${name}_text}" value)
    kestrimond_check_update_key("${value}" problem)
    if(${name}_problem STREQUAL "")
        if(problem)
            fail("${name}: a well-formed key was refused: ${problem}")
        endif()
    elseif(NOT problem MATCHES "${${name}_problem}")
        fail("${name}: expected a problem with \"${${name}_problem}\", got \"${problem}\"")
    endif()
endforeach()

# Values that are not the base64 of a key file at all.
foreach(value "not base64!" "QUJD=" "/w==" "${key_line}")
    kestrimond_check_update_key("${value}" problem)
    if(NOT problem)
        fail("the setting \"${value}\" was taken for a key")
    endif()
endforeach()
kestrimond_check_update_key("${key_line}" problem)
if(NOT problem MATCHES "not text")
    # The key line alone, pasted in the place of the file's base64, decodes to binary.
    fail("the bare key line gave \"${problem}\"")
endif()

# Configures of the release preset in one scratch folder: the compiler is looked at once, and each run
# stops at the settings check, before any package is looked for, so they are quick. Every run gives all
# four settings (empty where the case lacks one), since a failed configure keeps its cache.
function(configure_release cloud site storage key out_output)
    execute_process(
        COMMAND ${CMAKE_COMMAND} --preset release -S "${SOURCE_DIR}" -B "${WORK_DIR}/release"
                "-DKESTRIMOND_CLOUD_BASE=${cloud}" "-DKESTRIMOND_SITE_BASE=${site}"
                "-DKESTRIMOND_STORAGE_BASE=${storage}" "-DKESTRIMOND_UPDATE_PUBKEY=${key}"
        WORKING_DIRECTORY "${SOURCE_DIR}"
        RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(status EQUAL 0)
        set(output "CONFIGURED")
    endif()
    # Line breaks that CMake puts into long messages would split the names.
    string(REGEX REPLACE "[ \n]+" " " output "${output}")
    set(${out_output} "${output}" PARENT_SCOPE)
endfunction()

base64_of("${comment}\n${key_line}\n" good_key)
set(cloud https://cloud.example.test)
set(site https://site.example.test)
set(storage https://storage.example.test)

configure_release("" "" "" "" output)
if(NOT output MATCHES
        "empty: KESTRIMOND_CLOUD_BASE, KESTRIMOND_SITE_BASE, KESTRIMOND_STORAGE_BASE, KESTRIMOND_UPDATE_PUBKEY\\.")
    fail("a release without settings did not name all four: ${output}")
endif()

configure_release(${cloud} ${site} ${storage} "" output)
if(NOT output MATCHES "empty: KESTRIMOND_UPDATE_PUBKEY\\.")
    fail("a release without the update key did not name it alone: ${output}")
endif()

configure_release(${cloud} "" "" ${good_key} output)
if(NOT output MATCHES "empty: KESTRIMOND_SITE_BASE, KESTRIMOND_STORAGE_BASE\\.")
    fail("a release without two addresses did not name them: ${output}")
endif()

# A release agent never fetches updates over plain http, not even from the loopback host.
foreach(http_storage "http://127.0.0.1:8787/storage" "http://localhost/storage" "http://storage.example.test")
    configure_release(${cloud} ${site} ${http_storage} ${good_key} output)
    if(NOT output MATCHES "KESTRIMOND_STORAGE_BASE is \"${http_storage}\": .* must be https")
        fail("a release with the storage address ${http_storage} was not refused for it: ${output}")
    endif()
endforeach()

configure_release(${cloud} ${site} ${storage} QUJD output)
if(NOT output MATCHES "KESTRIMOND_UPDATE_PUBKEY is not a minisign public-key file in base64")
    fail("a release with a malformed key was not refused for it: ${output}")
endif()

# The release files. The tree's own agree with its version; each case changes one line of a copy.
file(STRINGS "${SOURCE_DIR}/CMakeLists.txt" project_line REGEX "^project\\(")
string(REGEX MATCH "VERSION ([0-9.]+)" ignored "${project_line}")
set(version "${CMAKE_MATCH_1}")
kestrimond_check_release_files("${version}" "${SOURCE_DIR}/packaging" problems)
if(problems)
    fail("the tree's release files do not agree with its version ${version}: ${problems}")
endif()

# Each case: a name, the file it changes, a regular expression and its replacement, and a part of the
# problem that must be named.
set(release_cases
    "changelog_version|changelog|\\([^)]+\\)|(9.9.9)|changelog: the top entry is 9.9.9, not ${version}"
    "changelog_no_entry|changelog|^kestrimond-agent|other-package|changelog: the first line is not an entry"
    "changelog_no_date|changelog|\n -- [^\n]*|| the top entry has no trailer line with a date"
    "metainfo_version|com.kestrimond.agent.metainfo.xml|release version=\"[^\"]*\"|release version=\"0.1\"|metainfo: the latest release is 0.1, not ${version}"
    "metainfo_date|com.kestrimond.agent.metainfo.xml|date=\"[^\"]*\"|date=\"1999-01-01\"|metainfo: the latest release is dated 1999-01-01, the changelog "
    "manual_version|kestrimond-agent.1|\"kestrimond-agent [^\"]*\"|\"kestrimond-agent 0.1\"|manual page: the header names 0.1, not ${version}"
    "manual_month|kestrimond-agent.1|1 \"[^\"]*\"|1 \"May 1999\"|manual page: the header is dated May 1999, the changelog ")
foreach(release_case IN LISTS release_cases)
    string(REPLACE "|" ";" parts "${release_case}")
    list(GET parts 0 name)
    list(GET parts 1 file)
    list(GET parts 2 pattern)
    list(GET parts 3 replacement)
    list(GET parts 4 expected)
    set(copy "${WORK_DIR}/packaging-${name}")
    file(COPY "${SOURCE_DIR}/packaging/" DESTINATION "${copy}")
    file(READ "${copy}/${file}" text)
    string(REGEX REPLACE "${pattern}" "${replacement}" changed "${text}")
    if(changed STREQUAL text)
        fail("${name}: the case changed nothing in ${file}")
    endif()
    file(WRITE "${copy}/${file}" "${changed}")
    kestrimond_check_release_files("${version}" "${copy}" problems)
    string(FIND "${problems}" "${expected}" found)
    if(found LESS 0)
        fail("${name}: expected a problem with \"${expected}\", got \"${problems}\"")
    endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
if(failures GREATER 0)
    message(FATAL_ERROR "${failures} build-setting checks failed")
endif()
message(STATUS "build settings: every check passed")
