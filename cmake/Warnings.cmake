# Every target of ours gets the same warnings; CI turns them into errors.
add_library(qx_warnings INTERFACE)
target_compile_options(qx_warnings INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 reports std::string assignments as overlapping copies at -O2 and above (a known
  # false positive of its -Wrestrict); the warning stays on for other compilers.
  target_compile_options(qx_warnings INTERFACE -Wno-restrict)
endif()
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # A combined (unity) source includes the .cpp files, which GCC then takes for headers and
  # warns about every coroutine frame that holds a type of their anonymous namespaces.
  target_compile_options(qx_warnings INTERFACE -Wno-subobject-linkage)
endif()
# LLVM's linker links the large sanitised and debug programs several times faster than the
# default one; every build links with it where it is installed.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld QX_HAVE_LLD)
if(QX_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()
if(QX_WARNINGS_AS_ERRORS)
  target_compile_options(qx_warnings INTERFACE -Werror)
endif()
