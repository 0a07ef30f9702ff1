# The form check of the update key setting, in plain CMake so that a configure needs no other tool. Also
# usable from a script (cmake -P) that includes this file.
#
# The setting is the base64 of a minisign public-key file: an "untrusted comment: ..." line, then a line
# that is the base64 of 42 bytes, "Ed" (the Ed25519 algorithm), an 8-byte key id and the 32-byte key.

set(KESTRIMOND_BASE64_ALPHABET "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")

# Decodes base64 text whose bytes are printable ASCII, tab, line feed or carriage return into
# `out_text`. `out_problem` is empty on success, else what is wrong.
function(kestrimond_decode_base64_text input out_text out_problem)
    set(${out_text} "" PARENT_SCOPE)
    string(LENGTH "${input}" length)
    math(EXPR remainder "${length} % 4")
    if(length EQUAL 0 OR NOT remainder EQUAL 0 OR NOT input MATCHES "^[A-Za-z0-9+/]+(=|==)?$")
        set(${out_problem} "not base64 text (groups of four of A-Z, a-z, 0-9, + and /, then = padding)"
            PARENT_SCOPE)
        return()
    endif()
    string(REGEX REPLACE "=+$" "" digits "${input}")
    string(LENGTH "${digits}" count)
    set(text "")
    set(buffer 0)
    set(bits 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE 0 ${last})
        string(SUBSTRING "${digits}" ${i} 1 digit)
        string(FIND "${KESTRIMOND_BASE64_ALPHABET}" "${digit}" value)
        math(EXPR buffer "(${buffer} << 6) | ${value}")
        math(EXPR bits "${bits} + 6")
        if(bits GREATER_EQUAL 8)
            math(EXPR bits "${bits} - 8")
            math(EXPR byte "${buffer} >> ${bits}")
            math(EXPR buffer "${buffer} & ((1 << ${bits}) - 1)")
            # A key file is text: a zero byte or one outside ASCII would not survive a CMake string.
            if(NOT (byte EQUAL 9 OR byte EQUAL 10 OR byte EQUAL 13 OR (byte GREATER_EQUAL 32 AND byte LESS 127)))
                set(${out_problem} "the decoded file is not text (byte ${byte})" PARENT_SCOPE)
                return()
            endif()
            string(ASCII ${byte} character)
            string(APPEND text "${character}")
        endif()
    endforeach()
    set(${out_text} "${text}" PARENT_SCOPE)
    set(${out_problem} "" PARENT_SCOPE)
endfunction()

# Checks that `value` is the base64 of a well-formed minisign public-key file. `out_problem` is empty
# when it is, else what is wrong.
function(kestrimond_check_update_key value out_problem)
    kestrimond_decode_base64_text("${value}" file problem)
    if(problem)
        set(${out_problem} "${problem}" PARENT_SCOPE)
        return()
    endif()
    # Two lines, the last one with or without its line break, as the agent reads the file.
    string(REPLACE "\r\n" "\n" file "${file}")
    string(REGEX REPLACE "\n$" "" file "${file}")
    if(NOT file MATCHES "^([^\n]*)\n([^\n]*)$")
        set(${out_problem} "the file must have two lines" PARENT_SCOPE)
        return()
    endif()
    set(comment "${CMAKE_MATCH_1}")
    set(key "${CMAKE_MATCH_2}")
    if(NOT comment MATCHES "^untrusted comment: ")
        set(${out_problem} "the first line must begin with \"untrusted comment: \"" PARENT_SCOPE)
        return()
    endif()
    # 42 bytes are exactly 56 base64 digits without padding; "Ed" fixes the first two digits and the top
    # bits of the third.
    string(LENGTH "${key}" key_length)
    if(NOT key_length EQUAL 56 OR NOT key MATCHES "^RW[Q-T][A-Za-z0-9+/]+$")
        set(${out_problem}
            "the second line must be the base64 of an Ed25519 key (56 characters beginning with RW)"
            PARENT_SCOPE)
        return()
    endif()
    set(${out_problem} "" PARENT_SCOPE)
endfunction()
