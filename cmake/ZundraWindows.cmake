# Windows x64 settings: the API level Asio needs, static executables (no MinGW runtime DLLs
# to ship beside them), statically linked libsodium, version resources, and a Wine prefix of
# the build's own for running the test programs.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE)
add_link_options(-static)
# On a target without a futex GCC 12's semaphores sleep on a condition variable, checking the
# count before taking its mutex while a release notifies without it: a release can slip
# between the check and the sleep and be lost (GCC bug 106183). std::stop_callback's destructor waits on one whenever its callback still
# runs in the stopping thread; under Wine that left the service's pipe listener hanging on
# its stop. The POSIX semaphores of winpthreads have no such gap. Everything is built here
# and linked statically, so the layout change this makes stays consistent.
add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)
if(TARGET PkgConfig::SODIUM)
  set_property(TARGET PkgConfig::SODIUM APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC=1)
endif()

# zundra_add_version_resource(TARGET DESCRIPTION): file and product version, names.
function(zundra_add_version_resource target description)
  set(ZUNDRA_RC_DESCRIPTION "${description}")
  set(ZUNDRA_RC_ORIGINAL "${target}.exe")
  set(ZUNDRA_RC_INTERNAL "${target}")
  set(_rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/version.rc.in ${_rc} @ONLY)
  target_sources(${target} PRIVATE ${_rc})
endfunction()

if(CMAKE_CROSSCOMPILING AND ZUNDRA_WINE_LOADER)
  # A new prefix takes about ten seconds; it reports Windows 7 until told otherwise.
  if(NOT EXISTS ${ZUNDRA_WINE_PREFIX}/system.reg)
    message(STATUS "Creating the Wine prefix ${ZUNDRA_WINE_PREFIX}")
    get_filename_component(_wine_dir ${ZUNDRA_WINE_LOADER} DIRECTORY)
    # Wine's server outlives the command and keeps pipes open: no output may be captured.
    execute_process(COMMAND sh -c
      "WINEDEBUG=-all WINEPREFIX='${ZUNDRA_WINE_PREFIX}' '${ZUNDRA_WINE_LOADER}' wineboot -i >/dev/null 2>&1; \
       WINEDEBUG=-all WINEPREFIX='${ZUNDRA_WINE_PREFIX}' '${ZUNDRA_WINE_LOADER}' winecfg -v win10 >/dev/null 2>&1; \
       WINEPREFIX='${ZUNDRA_WINE_PREFIX}' '${_wine_dir}/wineserver' -w >/dev/null 2>&1")
  endif()
  # Wine's server ends a few seconds after its last program; a program starting just then was
  # turned away ("wine client error: recvmsg: Connection reset by peer"). The test run keeps one
  # server up from its first test to its last.
  get_filename_component(_wine_dir ${ZUNDRA_WINE_LOADER} DIRECTORY)
  # Its system programs start with the first program and live as long as the server: started
  # here, they hold no test's output open.
  set(_wineserver "WINEPREFIX='${ZUNDRA_WINE_PREFIX}' '${_wine_dir}/wineserver'")
  set(_wineboot "WINEDEBUG=-all WINEPREFIX='${ZUNDRA_WINE_PREFIX}' '${ZUNDRA_WINE_LOADER}' wineboot")
  # A test program that crashes must fail: Wine's automatic debugger (also its choice when none
  # is set) prints the stack and then ends the program with exit code 0 about every other time.
  # A debugger that cannot start leaves the crash to end the program with a failure.
  set(_no_debugger "WINEDEBUG=-all WINEPREFIX='${ZUNDRA_WINE_PREFIX}' '${ZUNDRA_WINE_LOADER}' reg add \
    'HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug' /v Debugger /d 'no-debugger %ld %ld' /f")
  add_test(NAME wine_server_up COMMAND sh -c
    "${_wineserver} -k >/dev/null 2>&1; ${_wineserver} -w >/dev/null 2>&1; \
     ${_wineserver} -p </dev/null >/dev/null 2>&1; ${_wineboot} </dev/null >/dev/null 2>&1; \
     ${_no_debugger} </dev/null >/dev/null 2>&1; true")
  add_test(NAME wine_server_down COMMAND sh -c "${_wineserver} -k >/dev/null 2>&1; true")
  set_tests_properties(wine_server_up PROPERTIES FIXTURES_SETUP wine_server LABELS unit)
  set_tests_properties(wine_server_down PROPERTIES FIXTURES_CLEANUP wine_server LABELS unit)
  set(ZUNDRA_TEST_FIXTURES FIXTURES_REQUIRED wine_server)
endif()
