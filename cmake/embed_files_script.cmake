# Build-time half of kestrimond_embed_files: writes one C++ source holding the files as byte arrays.
cmake_minimum_required(VERSION 3.25)

string(REPLACE "|" ";" files "${EMBED_FILES}")
string(REGEX MATCH "^(.*)::([^:]+)$" _ "${EMBED_FUNCTION}")
set(namespace "${CMAKE_MATCH_1}")
set(function "${CMAKE_MATCH_2}")
if(NOT function)
    set(namespace "")
    set(function "${EMBED_FUNCTION}")
endif()

set(work "${EMBED_OUTPUT}.work")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")

set(arrays "")
set(entries "")
set(index 0)
foreach(name ${files})
    set(path "${EMBED_DIRECTORY}/${name}")
    if(NOT EXISTS "${path}")
        message(FATAL_ERROR "Embedded file missing: ${path}")
    endif()
    get_filename_component(extension "${name}" LAST_EXT)
    string(TOLOWER "${extension}" extension)
    set(gzipped false)
    if(extension STREQUAL ".html")
        set(mime "text/html; charset=utf-8")
        set(gzipped true)
    elseif(extension STREQUAL ".js" OR extension STREQUAL ".mjs")
        set(mime "text/javascript; charset=utf-8")
        set(gzipped true)
    elseif(extension STREQUAL ".css")
        set(mime "text/css; charset=utf-8")
        set(gzipped true)
    elseif(extension STREQUAL ".svg")
        set(mime "image/svg+xml")
        set(gzipped true)
    elseif(extension STREQUAL ".json")
        set(mime "application/json")
        set(gzipped true)
    elseif(extension STREQUAL ".png")
        set(mime "image/png")
    elseif(extension STREQUAL ".ico")
        set(mime "image/x-icon")
    elseif(extension STREQUAL ".jpg" OR extension STREQUAL ".jpeg")
        set(mime "image/jpeg")
    elseif(extension STREQUAL ".woff2")
        set(mime "font/woff2")
    else()
        set(mime "application/octet-stream")
    endif()

    set(source "${path}")
    if(gzipped)
        # One file alone, gzip-compressed ("raw" holds exactly one file without an archive around it).
        set(source "${work}/${index}.gz")
        file(ARCHIVE_CREATE OUTPUT "${source}" PATHS "${path}" FORMAT raw COMPRESSION GZip
             COMPRESSION_LEVEL 9)
    endif()
    file(READ "${source}" hex HEX)
    if(gzipped)
        # The gzip header carries the time of compression (bytes 4 to 7); zero says "none", so that two
        # builds of one tree embed the same bytes.
        string(SUBSTRING "${hex}" 0 8 header_start)
        string(SUBSTRING "${hex}" 16 -1 header_rest)
        set(hex "${header_start}00000000${header_rest}")
    endif()
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    if(size EQUAL 0)
        set(bytes "0")
        set(size 0)
    else()
        string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
        # Break the lines so that compilers and editors cope with the file.
        string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
    endif()
    string(APPEND arrays "alignas(16) const unsigned char file_${index}[] = {\n${bytes}\n};\n")
    string(APPEND entries
           "    {\"${EMBED_NAME_PREFIX}${name}\", \"${mime}\", {file_${index}, ${size}}, ${gzipped}},\n")
    math(EXPR index "${index} + 1")
endforeach()
file(REMOVE_RECURSE "${work}")

set(open_namespace "")
set(close_namespace "")
if(namespace)
    set(open_namespace "namespace ${namespace} {\n")
    set(close_namespace "} // namespace ${namespace}\n")
endif()

set(content "// Generated at build time from ${EMBED_DIRECTORY}; do not edit.
#include <span>

#include \"platform/embedded_file.hpp\"

namespace {

${arrays}
const kestrimond::EmbeddedFile files[] = {
${entries}};

} // namespace

${open_namespace}
std::span<const kestrimond::EmbeddedFile> ${function}()
{
    return files;
}
${close_namespace}")

file(WRITE "${EMBED_OUTPUT}" "${content}")
