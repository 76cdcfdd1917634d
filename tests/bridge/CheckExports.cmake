# The bridge's dynamic symbols: exactly the functions of frei0r.h, nothing
# of the reference host or the C++ runtime linked into it.
# cmake -DNM=nm -DBRIDGE=tintpick.so -P CheckExports.cmake

execute_process(COMMAND ${NM} -D --defined-only ${BRIDGE}
  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${BRIDGE}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(exported "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^.* " "" name "${line}")
  list(APPEND exported ${name})
endforeach()
list(SORT exported)
set(expected f0r_construct f0r_deinit f0r_destruct f0r_get_param_info
  f0r_get_param_value f0r_get_plugin_info f0r_init f0r_set_param_value
  f0r_update f0r_update2)
if(NOT exported STREQUAL expected)
  message(FATAL_ERROR "the bridge exports\n  ${exported}\nnot\n  ${expected}")
endif()
message(STATUS "exports: ${exported}")
