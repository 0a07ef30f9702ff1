# The files that name the release besides the project's version: the changelog's top entry, the AppStream
# metainfo's latest release and the manual page's header. The project's version in the top-level
# CMakeLists.txt is the only place the version is set; these files must agree with it (and with the
# changelog's date), or the configure stops. Also usable from a script (cmake -P) that includes this file.

set(KESTRIMOND_MONTH_ABBREVIATIONS Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
set(KESTRIMOND_MONTH_NAMES
    January February March April May June July August September October November December)

# Checks the release files in `dir` (changelog, com.kestrimond.agent.metainfo.xml, kestrimond-agent.1)
# against `version`. `out_problems` is empty when they agree, else every disagreement, joined by "; ".
function(kestrimond_check_release_files version dir out_problems)
    set(problems "")

    # The top entry: "kestrimond-agent (VERSION) DISTRIBUTION; urgency=..." and its trailer line
    # " -- NAME <EMAIL>  Www, DD Mmm YYYY HH:MM:SS +ZZZZ".
    file(READ "${dir}/changelog" changelog)
    string(REGEX MATCH "^[^\n]*" top "${changelog}")
    string(REGEX MATCH "\n -- [^\n]*" trailer "${changelog}")
    set(release_date "")
    if(NOT top MATCHES "^kestrimond-agent \\(([^)]+)\\) [a-z]+; urgency=")
        list(APPEND problems "changelog: the first line is not an entry of kestrimond-agent")
    elseif(NOT CMAKE_MATCH_1 STREQUAL version)
        list(APPEND problems "changelog: the top entry is ${CMAKE_MATCH_1}, not ${version}")
    endif()
    if(trailer MATCHES "^\n -- .+  [A-Z][a-z][a-z], +([0-9]?[0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
        set(day "${CMAKE_MATCH_1}")
        set(year "${CMAKE_MATCH_3}")
        list(FIND KESTRIMOND_MONTH_ABBREVIATIONS "${CMAKE_MATCH_2}" month_index)
    endif()
    if(NOT DEFINED year OR month_index LESS 0)
        list(APPEND problems "changelog: the top entry has no trailer line with a date")
    else()
        math(EXPR month "${month_index} + 1")
        if(month LESS 10)
            set(month "0${month}")
        endif()
        if(day LESS 10)
            string(REGEX REPLACE "^0?" "0" day "${day}")
        endif()
        set(release_date "${year}-${month}-${day}")
        list(GET KESTRIMOND_MONTH_NAMES ${month_index} month_name)
        set(release_month "${month_name} ${year}")
    endif()

    # The latest release is the first <release> element.
    file(READ "${dir}/com.kestrimond.agent.metainfo.xml" metainfo)
    if(NOT metainfo MATCHES "<release version=\"([^\"]*)\" date=\"([^\"]*)\"")
        list(APPEND problems "metainfo: no <release version=\"...\" date=\"...\"> element")
    else()
        if(NOT CMAKE_MATCH_1 STREQUAL version)
            list(APPEND problems "metainfo: the latest release is ${CMAKE_MATCH_1}, not ${version}")
        endif()
        if(release_date AND NOT CMAKE_MATCH_2 STREQUAL release_date)
            list(APPEND problems
                "metainfo: the latest release is dated ${CMAKE_MATCH_2}, the changelog ${release_date}")
        endif()
    endif()

    # .TH KESTRIMOND-AGENT 1 "Month YYYY" "kestrimond-agent VERSION" "User Commands"
    file(STRINGS "${dir}/kestrimond-agent.1" header REGEX "^\\.TH ")
    if(NOT header MATCHES "^\\.TH [^ ]+ 1 \"([^\"]*)\" \"kestrimond-agent ([^\"]*)\"")
        list(APPEND problems "manual page: no .TH line naming \"kestrimond-agent VERSION\"")
    else()
        if(NOT CMAKE_MATCH_2 STREQUAL version)
            list(APPEND problems "manual page: the header names ${CMAKE_MATCH_2}, not ${version}")
        endif()
        if(release_date AND NOT CMAKE_MATCH_1 STREQUAL release_month)
            list(APPEND problems "manual page: the header is dated ${CMAKE_MATCH_1}, the changelog ${release_month}")
        endif()
    endif()

    list(JOIN problems "; " problems_text)
    set(${out_problems} "${problems_text}" PARENT_SCOPE)
endfunction()
