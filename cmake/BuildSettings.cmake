# Deployment values compiled into the program. Test builds override them on the command line.
set(QX_SCHOOL_DOMAIN "school.quillmar.app" CACHE STRING "Domain under which every school origin lives")
set(QX_CENTRAL_ORIGIN "https://app.school.quillmar.app" CACHE STRING "The maker's central application origin")
set(QX_PUBLIC_SITE "https://quillmar.app" CACHE STRING "The product's public web site")
set(QX_COMPANY_SITE "https://quillmarbytes.com" CACHE STRING "The maker's company site")
set(QX_CLIENT_PORTAL "https://clients.quillmar.app" CACHE STRING "The maker's client portal")
set(QX_FEED_HOST "downloads.quillmar.app" CACHE STRING "The maker's download host of the signed component feed")
set(QX_FEED_URL "https://${QX_FEED_HOST}/desktop-v2/stable/linux-x64")

# The pin of the one certificate that must sign the component catalog. Shipped builds carry
# the release signer's; test builds make a throw-away test signer (certificate and key in the
# build folder, never committed) and carry its pin, so the test feed can be signed with it.
set(QX_RELEASE_SIGNER_SHA256 "c0ad8ec7327b9688e6f1a220fada862304b52859c5311246a2b516a8da02357e")
if(QX_BUILD_TESTS)
  include(${CMAKE_CURRENT_LIST_DIR}/TestSigner.cmake)
  set(qx_default_pin ${QX_TEST_SIGNER_SHA256})
else()
  set(qx_default_pin ${QX_RELEASE_SIGNER_SHA256})
endif()
set(QX_SIGNER_SHA256 "${qx_default_pin}" CACHE STRING "SHA-256 of the trusted component signer certificate")
if(QX_SIGNER_SHA256 STREQUAL "")
  # An empty pin makes every helper refuse its catalog: never build one.
  set(QX_SIGNER_SHA256 "${qx_default_pin}" CACHE STRING "SHA-256 of the trusted component signer certificate" FORCE)
endif()
if(NOT QX_SIGNER_SHA256 MATCHES "^[0-9a-fA-F]+$" OR NOT QX_SIGNER_SHA256 MATCHES "^................................................................$")
  message(FATAL_ERROR "QX_SIGNER_SHA256 must be 64 hexadecimal digits")
endif()
if(QX_FEED_HOST STREQUAL "")
  message(FATAL_ERROR "QX_FEED_HOST must name the download host")
endif()
set(QX_POSTGRES_MAJOR "15" CACHE STRING "Required PostgreSQL major version of the private runtime")
set(QX_REGISTRY_ROOT "/etc/quillmar-school/registry" CACHE PATH "Root of the read-only machine policy files")
# Where the predecessor's machine-wide folders live on this system: its common application
# data folder and its 64-bit and 32-bit program folders.
set(QX_PROGRAM_DATA_DIR "/var/lib" CACHE PATH "Machine-wide application data folder")
set(QX_PROGRAM_FILES_DIR "/opt" CACHE PATH "Machine-wide program folder")
set(QX_PROGRAM_FILES_X86_DIR "/opt" CACHE PATH "Machine-wide program folder of 32-bit programs")

configure_file(${CMAKE_SOURCE_DIR}/config/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/config/build_settings.h @ONLY)

# The central origin is itself a school origin: https:// and one label under the school domain.
if(NOT QX_CENTRAL_ORIGIN MATCHES "^https://[a-z0-9]([a-z0-9-]*[a-z0-9])?\\.${QX_SCHOOL_DOMAIN}$")
  message(FATAL_ERROR "QX_CENTRAL_ORIGIN must be https:// and one label under QX_SCHOOL_DOMAIN")
endif()
