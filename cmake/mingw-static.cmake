# Included after project() in the MinGW cross build of the whole program (CMAKE_PROJECT_INCLUDE):
# every library is linked statically, so that the executable needs only DLLs that ship with
# Windows, and the static forms get the definitions and companions their CMake finders leave out.
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# No MinGW runtime DLLs (libstdc++, libgcc, winpthread) beside the program.
add_link_options(-static)
# GCC 12's libstdc++.a also defines the std::type_info::operator== that C++23 makes inline.
add_link_options(-Wl,--allow-multiple-definition)
# System libraries the static OpenSSL (random bytes, sockets, certificate store), curl (Schannel)
# and Boost.Asio of the test HTTP server call into; linked after everything else.
foreach(lang C CXX)
  string(APPEND CMAKE_${lang}_STANDARD_LIBRARIES " -lbcrypt -lws2_32 -lmswsock -lcrypt32 -lsecur32")
endforeach()

# FindLibArchive makes a target for a shared library: the static one needs LIBARCHIVE_STATIC
# (no dllimport) and its compressors.
if(NOT TARGET LibArchive::LibArchive)
  find_path(QRP_LIBARCHIVE_INCLUDE archive.h REQUIRED)
  find_library(QRP_LIBARCHIVE_LIB NAMES libarchive.a archive REQUIRED)
  find_library(QRP_BZ2_LIB NAMES libbz2.a bz2 REQUIRED)
  find_library(QRP_Z_LIB NAMES libz.a z REQUIRED)
  add_library(LibArchive::LibArchive STATIC IMPORTED)
  set_target_properties(LibArchive::LibArchive PROPERTIES
    IMPORTED_LOCATION ${QRP_LIBARCHIVE_LIB}
    INTERFACE_INCLUDE_DIRECTORIES ${QRP_LIBARCHIVE_INCLUDE}
    INTERFACE_COMPILE_DEFINITIONS LIBARCHIVE_STATIC
    INTERFACE_LINK_LIBRARIES "${QRP_BZ2_LIB};${QRP_Z_LIB}")
endif()
