# Fails when an object file of the module other than pkcs11/ModuleState.cpp has initialisers
# that run during static initialisation. The module's statics are built in ModuleState.cpp, in
# its order; whatever they read in other files must be constant data or built on first use,
# since the order of files differs between the shared library and the programs linking the
# module (the wizard). OBJECTS: the object files, separated by "|".
string(REPLACE "|" ";" objects "${OBJECTS}")
set(found)
foreach(object IN LISTS objects)
  if(object MATCHES "ModuleState\\.cpp\\.o$")
    continue()
  endif()
  execute_process(COMMAND nm ${object} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${object}")
  endif()
  # The compiler's per-file initialiser; the sanitizer's own registration ones carry a priority
  # number (_GLOBAL__sub_I_00099_...).
  if(out MATCHES "_GLOBAL__sub_I_[^0-9]")
    list(APPEND found ${object})
  endif()
endforeach()
if(found)
  list(JOIN found "\n  " text)
  message(FATAL_ERROR "initialised during static initialisation:\n  ${text}")
endif()
message(STATUS "only ModuleState.cpp initialises at load time")
