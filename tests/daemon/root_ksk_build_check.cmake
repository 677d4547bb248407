# Checks that a malformed root trust anchor setting stops the build: compiles
# the programs' built-in settings against build_settings.hpp generated with bad values
# of DNS_ROOT_KSK and expects each compile to fail with the decoder's message.
# The default value must compile with the same command, so a failure cannot
# come from the command line itself.
#
# cmake -DCXX=<compiler> -DCXX_STD_FLAG=<flag> [-DCXX_EXTRA_FLAGS=<flags>] -DSOURCE_DIR=<repo>
#       -DWORK_DIR=<dir> -DGOOD_KSK=<default value> -P root_ksk_build_check.cmake

function(compile_with_ksk case_name ksk result_var output_var)
  set(DNS_ROOT_KSK "${ksk}")
  set(DNS_ROOT_HINTS_INIT "    \"127.0.0.1\",\n")
  set(DNS_NAMESERVER_PORT 53)
  set(dir "${WORK_DIR}/${case_name}")
  configure_file("${SOURCE_DIR}/cmake/build_settings.hpp.in" "${dir}/build_settings.hpp" @ONLY)
  execute_process(
    COMMAND "${CXX}" ${CXX_STD_FLAG} ${CXX_EXTRA_FLAGS} -fsyntax-only -I "${SOURCE_DIR}/src" -I "${dir}"
            "${SOURCE_DIR}/src/daemon/builtin_settings.cpp"
    RESULT_VARIABLE result ERROR_VARIABLE output OUTPUT_VARIABLE output)
  set(${result_var} "${result}" PARENT_SCOPE)
  set(${output_var} "${output}" PARENT_SCOPE)
endfunction()

compile_with_ksk(good "${GOOD_KSK}" result output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the default DNS_ROOT_KSK does not compile:\n${output}")
endif()

set(bad_cases
  "bad_base64|257 3 8 AwEAAa96jeuknZlaeSr!|the public key is not valid base64"
  "no_algorithm|257 3 AwEAAa96|the algorithm field must be")
foreach(entry IN LISTS bad_cases)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 case_name)
  list(GET fields 1 ksk)
  list(GET fields 2 expected)
  compile_with_ksk(${case_name} "${ksk}" result output)
  if(result EQUAL 0)
    message(FATAL_ERROR "DNS_ROOT_KSK '${ksk}' compiled")
  endif()
  string(FIND "${output}" "DNS_ROOT_KSK: ${expected}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "DNS_ROOT_KSK '${ksk}' failed without the expected message:\n${output}")
  endif()
endforeach()
