# Deployment values compiled into the program. Test builds override them on the command line.
set(QX_SCHOOL_DOMAIN "school.quillmar.app" CACHE STRING "Domain under which every school origin lives")
set(QX_CENTRAL_ORIGIN "https://app.school.quillmar.app" CACHE STRING "The maker's central application origin")
set(QX_PUBLIC_SITE "https://quillmar.app" CACHE STRING "The product's public web site")
set(QX_COMPANY_SITE "https://quillmarbytes.com" CACHE STRING "The maker's company site")
set(QX_CLIENT_PORTAL "https://clients.quillmar.app" CACHE STRING "The maker's client portal")
set(QX_FEED_URL "https://downloads.quillmar.app/desktop-v2/stable/linux-x64" CACHE STRING "Signed component feed")
set(QX_SIGNER_SHA256 "" CACHE STRING "SHA-256 of the trusted component signer certificate")
set(QX_POSTGRES_MAJOR "15" CACHE STRING "Required PostgreSQL major version of the private runtime")
set(QX_REGISTRY_ROOT "/etc/quillmar-school/registry" CACHE PATH "Root of the read-only machine policy files")

configure_file(${CMAKE_SOURCE_DIR}/config/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/config/build_settings.h @ONLY)

# The central origin is itself a school origin: https:// and one label under the school domain.
if(NOT QX_CENTRAL_ORIGIN MATCHES "^https://[a-z0-9]([a-z0-9-]*[a-z0-9])?\\.${QX_SCHOOL_DOMAIN}$")
  message(FATAL_ERROR "QX_CENTRAL_ORIGIN must be https:// and one label under QX_SCHOOL_DOMAIN")
endif()
