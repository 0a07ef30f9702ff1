# Embeds a folder's files into a static library at build time.
#
#   kestrimond_embed_files(<library>
#       FUNCTION <qualified C++ function name>   e.g. kestrimond::embedded_page_files
#       DIRECTORY <folder>                       where the files are when the build runs
#       FILES <name>...                          paths inside the folder
#       [NAME_PREFIX <text>]                     put before each name ("icons/")
#       [DEPENDS <target>...])                   targets that produce the files
#
# The library defines `std::span<const kestrimond::EmbeddedFile> <function>()` (platform/embedded_file.hpp).
# Text files (html, js, css, svg, json) are stored gzip-compressed and marked so; images as they are.
function(kestrimond_embed_files library)
    set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_files_script.cmake)
    cmake_parse_arguments(PARSE_ARGV 1 EMBED "" "FUNCTION;DIRECTORY;NAME_PREFIX" "FILES;DEPENDS")
    if(NOT EMBED_FUNCTION OR NOT EMBED_DIRECTORY OR NOT EMBED_FILES)
        message(FATAL_ERROR "kestrimond_embed_files(${library}) needs FUNCTION, DIRECTORY and FILES")
    endif()
    set(output ${CMAKE_CURRENT_BINARY_DIR}/${library}.cpp)
    set(inputs)
    foreach(name ${EMBED_FILES})
        list(APPEND inputs ${EMBED_DIRECTORY}/${name})
    endforeach()
    list(JOIN EMBED_FILES "|" joined_files)
    add_custom_command(
        OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND}
                "-DEMBED_DIRECTORY=${EMBED_DIRECTORY}"
                "-DEMBED_FILES=${joined_files}"
                "-DEMBED_NAME_PREFIX=${EMBED_NAME_PREFIX}"
                "-DEMBED_FUNCTION=${EMBED_FUNCTION}"
                "-DEMBED_OUTPUT=${output}"
                -P ${script}
        DEPENDS ${inputs} ${script} ${EMBED_DEPENDS}
        COMMENT "Embedding ${library}"
        VERBATIM)
    add_library(${library} STATIC ${output})
    target_link_libraries(${library} PUBLIC kestrimond_core)
endfunction()
