# A throw-away component signer for test builds: a self-signed certificate and its key in the
# build folder (made once per build folder), and QX_TEST_SIGNER_SHA256, the SHA-256 of the
# certificate in DER form. The test feed is signed with it.
set(QX_TEST_SIGNER_DIR ${CMAKE_BINARY_DIR}/test-signer)
if(NOT EXISTS ${QX_TEST_SIGNER_DIR}/signer.der)
  find_program(QX_OPENSSL openssl REQUIRED)
  file(MAKE_DIRECTORY ${QX_TEST_SIGNER_DIR})
  execute_process(
    COMMAND ${QX_OPENSSL} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes
            -keyout ${QX_TEST_SIGNER_DIR}/signer.key -out ${QX_TEST_SIGNER_DIR}/signer.pem
            -days 3650 -subj "/CN=Quillmar Test Component Signer"
    RESULT_VARIABLE made OUTPUT_QUIET ERROR_QUIET)
  if(made EQUAL 0)
    execute_process(
      COMMAND ${QX_OPENSSL} x509 -in ${QX_TEST_SIGNER_DIR}/signer.pem -outform DER
              -out ${QX_TEST_SIGNER_DIR}/signer.der
      RESULT_VARIABLE made OUTPUT_QUIET ERROR_QUIET)
  endif()
  if(NOT made EQUAL 0)
    message(FATAL_ERROR "Could not make the test component signer with openssl")
  endif()
endif()
file(SHA256 ${QX_TEST_SIGNER_DIR}/signer.der QX_TEST_SIGNER_SHA256)
