# Every target of ours gets the same warnings; CI turns them into errors.
add_library(qx_warnings INTERFACE)
target_compile_options(qx_warnings INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
if(QX_WARNINGS_AS_ERRORS)
  target_compile_options(qx_warnings INTERFACE -Werror)
endif()
