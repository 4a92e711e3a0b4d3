# The libraries of the Windows build. Debian ships none of them for mingw, so they come from
# the build machine's own sources: Boost's headers (Asio and Beast are header-only, URL and JSON
# are compiled here from their one-file sources), OpenSSL as scripts/windows-openssl builds it,
# and GoogleTest from Debian's googletest source folder.

# Only the host's boost/ folder is put on the include path: the whole host include folder would
# bring in glibc's headers.
find_path(VESK_HOST_BOOST_INCLUDE boost/version.hpp NO_CMAKE_FIND_ROOT_PATH)
if(NOT VESK_HOST_BOOST_INCLUDE)
  message(FATAL_ERROR "Boost's headers not found (Debian: libboost1.81-dev)")
endif()
set(VESK_BOOST_ONLY ${CMAKE_BINARY_DIR}/host-boost)
file(MAKE_DIRECTORY ${VESK_BOOST_ONLY})
file(CREATE_LINK ${VESK_HOST_BOOST_INCLUDE}/boost ${VESK_BOOST_ONLY}/boost SYMBOLIC)
file(READ ${VESK_HOST_BOOST_INCLUDE}/boost/version.hpp VESK_BOOST_VERSION_TEXT)
if(NOT VESK_BOOST_VERSION_TEXT MATCHES "#define BOOST_LIB_VERSION \"1_81\"")
  message(FATAL_ERROR "the Windows build takes Boost 1.81's headers, found others in ${VESK_HOST_BOOST_INCLUDE}")
endif()
set(Boost_INCLUDE_DIRS ${VESK_BOOST_ONLY})

# Boost.URL and Boost.JSON, each compiled from its src.hpp.
set(VESK_BOOST_SOURCES ${CMAKE_BINARY_DIR}/boost-sources)
# Written only when their text changes, so that a new configure does not build them again.
file(CONFIGURE OUTPUT ${VESK_BOOST_SOURCES}/url.cpp CONTENT "#include <boost/url/src.hpp>\n")
file(CONFIGURE OUTPUT ${VESK_BOOST_SOURCES}/json.cpp CONTENT "#include <boost/json/src.hpp>\n")
foreach(part url json)
  add_library(vesk_boost_${part} STATIC ${VESK_BOOST_SOURCES}/${part}.cpp)
  target_include_directories(vesk_boost_${part} SYSTEM PUBLIC ${VESK_BOOST_ONLY})
  add_library(Boost::${part} ALIAS vesk_boost_${part})
endforeach()

# OpenSSL at the version that scripts/windows-openssl pins, from where it builds it.
file(STRINGS ${PROJECT_SOURCE_DIR}/scripts/windows-openssl VESK_OPENSSL_PIN REGEX "^version=")
string(REGEX REPLACE "^version=\"(.*)\"$" "\\1" VESK_OPENSSL_PIN "${VESK_OPENSSL_PIN}")
set(VESK_OPENSSL_PREFIX ${PROJECT_SOURCE_DIR}/build/windows-openssl/${VESK_OPENSSL_PIN})
if(NOT EXISTS ${VESK_OPENSSL_PREFIX}/built)
  message(FATAL_ERROR "OpenSSL ${VESK_OPENSSL_PIN} for mingw is not built yet: run scripts/windows-openssl")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH ${VESK_OPENSSL_PREFIX})
set(OPENSSL_ROOT_DIR ${VESK_OPENSSL_PREFIX})
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED)
# What the static libcrypto calls in the system (its pkg-config file names them).
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 gdi32 crypt32)

# GoogleTest, built for this target from Debian's source folder.
find_path(VESK_GOOGLETEST_SOURCE CMakeLists.txt PATH_SUFFIXES src/googletest NO_CMAKE_FIND_ROOT_PATH)
if(NOT VESK_GOOGLETEST_SOURCE)
  message(FATAL_ERROR "GoogleTest's sources not found (Debian: googletest)")
endif()
