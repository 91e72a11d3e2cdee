# Which JACK bridge the programs run. A build names its own bridge nowhere: without
# K5_JACK_BRIDGE they run the installed one, exactly as an installed copy does, even while
# the bridge built here sits ready beside them.
#   -DK5CTL=… -DBUILT=<the bridge in the build folder> -DINSTALLED=<the installed bridge's path>
if(NOT EXISTS "${BUILT}")
  message(FATAL_ERROR "the built bridge ${BUILT} is missing: the test would prove nothing")
endif()

function(bridge_named expect_path forbidden_path)
  execute_process(COMMAND ${K5CTL} --verbose audio-status RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(FIND "${err}" ", bridge ${expect_path}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "k5ctl audio-status did not run the bridge ${expect_path}:\nstdout: ${out}\nstderr: ${err}")
  endif()
  if(NOT "${forbidden_path}" STREQUAL "")
    string(FIND "${err}" "${forbidden_path}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "k5ctl audio-status named ${forbidden_path}:\n${err}")
    endif()
  endif()
endfunction()

# A server that does not run: the backend starts its bridge, which waits for it.
string(RANDOM LENGTH 8 ALPHABET abcdefghijklmnopqrstuvwxyz tag)
set(ENV{K5_JACK_SERVERS} "k5-test-absent-${tag}=interface")
unset(ENV{K5_AUDIO_BACKEND})

unset(ENV{K5_JACK_BRIDGE})
bridge_named("${INSTALLED}" "${BUILT}")

# An explicit choice is honoured.
set(ENV{K5_JACK_BRIDGE} "${BUILT}")
bridge_named("${BUILT}" "")
