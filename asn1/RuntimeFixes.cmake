# Small fixes to the build's copies of the asn1c runtime; run by GenerateModule.cmake inside the
# scratch directory. Each replacement must find its text exactly once, so a different runtime
# version stops the build instead of going unfixed.
function(fix_runtime file old new)
  file(READ ${scratch}/${file} text)
  string(FIND "${text}" "${old}" first)
  string(FIND "${text}" "${old}" last REVERSE)
  if(first EQUAL -1 OR NOT first EQUAL last)
    message(FATAL_ERROR "runtime fix does not apply to ${file}: ${old}")
  endif()
  string(REPLACE "${old}" "${new}" text "${text}")
  file(WRITE ${scratch}/${file} "${text}")
endfunction()

# A key's startDate is written back with the very bytes it was read with, whatever they hold:
# the runtime's own GeneralizedTime encoder would rewrite them as a canonical UTC time, or fail
# outright on a text it cannot parse as a time.
fix_runtime(GeneralizedTime.c "\tGeneralizedTime_encode_der,\n\tOCTET_STRING_decode_xer_utf8,"
            "\tOCTET_STRING_encode_der,\n\tOCTET_STRING_decode_xer_utf8,")
