# The files of the status page and the policy it is served with. The target kestrimond_page
# (page/CMakeLists.txt) assembles the files into KESTRIMOND_PAGE_OUTPUT_DIR. Code that embeds the page
# includes this file (it may do so before page/ is added), adds a dependency on kestrimond_page and reads
# KESTRIMOND_PAGE_FILES from there; the file names are the names the page is served under.
include_guard(GLOBAL)

set(KESTRIMOND_PAGE_FILE_NAMES
    index.html
    app.js
    style.css
    km-wordmark.png
    qr-download.svg
    KMicon.png
    KM_logo.png)

set(KESTRIMOND_PAGE_OUTPUT_DIR ${CMAKE_BINARY_DIR}/page)

set(KESTRIMOND_PAGE_FILES "")
foreach(name IN LISTS KESTRIMOND_PAGE_FILE_NAMES)
    list(APPEND KESTRIMOND_PAGE_FILES ${KESTRIMOND_PAGE_OUTPUT_DIR}/${name})
endforeach()

# The content security policy of the page, sent by whoever serves it as a response header.
set(KESTRIMOND_PAGE_CSP
    "default-src 'self'; connect-src ${KESTRIMOND_CLOUD_BASE}; style-src 'self' 'unsafe-inline' ${KESTRIMOND_FONT_CSS_HOST}; font-src ${KESTRIMOND_FONT_FILES_HOST}; img-src 'self' data:; script-src 'self'")

# The address that the QR code of the parent help leads to.
set(KESTRIMOND_PAGE_DOWNLOAD_ADDRESS "${KESTRIMOND_SITE_BASE}/download.html?ref=agent")
