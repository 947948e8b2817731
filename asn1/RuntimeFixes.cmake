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

# A long-form length of eight or more octets shifted its signed accumulator into the sign bit
# before the overflow test ran: refuse the length before the shift can overflow.
fix_runtime(ber_tlv_length.c
  "\t\t\tlen = (len << 8) | *buf;\n"
  "\t\t\tif(len >> ((8 * sizeof(len)) - 9))\n\t\t\t\treturn -1;\t/* len << 8 would overflow */\n\t\t\tlen = (len << 8) | *buf;\n")

# A BIT STRING whose unused-bits octet is above 7 is malformed, and the mask of its last octet
# shifted by that count overflowed: refuse the value instead.
fix_runtime(OCTET_STRING.c
  "\t\tst->buf[st->size-1] &= 0xff << st->bits_unused;\n"
  "\t\tif(st->bits_unused < 0 || st->bits_unused > 7)\n\t\t\tRETURN(RC_FAIL);\n\t\tst->buf[st->size-1] &= 0xff << st->bits_unused;\n")

# An empty string decoded from a constructed encoding has no buffer at all, and its content
# went to the output callbacks (memcpy) as a null pointer: hand empty content to nobody.
fix_runtime(OCTET_STRING.c
  "\tASN__CALLBACK(st->buf, st->size - fix_last_byte);\n"
  "\tif(st->size - fix_last_byte)\n\t\tASN__CALLBACK(st->buf, st->size - fix_last_byte);\n")

# A key's startDate is written back with the very bytes it was read with, whatever they hold:
# the runtime's own GeneralizedTime encoder would rewrite them as a canonical UTC time, or fail
# outright on a text it cannot parse as a time.
fix_runtime(GeneralizedTime.c "\tGeneralizedTime_encode_der,\n\tOCTET_STRING_decode_xer_utf8,"
            "\tOCTET_STRING_encode_der,\n\tOCTET_STRING_decode_xer_utf8,")

# Decoded values may hold key material (the channel parameters of a card type carry the
# terminal's private key), and the runtime gave its blocks back as they were, a structure that
# failed to decode included: every block goes back zeroed, and a block that grows moves to a new
# one only after its old bytes are zeroed.
fix_runtime(asn_internal.h
  "#define\tREALLOC(oldptr, size)\trealloc(oldptr, size)\n#define\tFREEMEM(ptr)\t\tfree(ptr)\n"
  "#include <malloc.h>\n#include <string.h>\nstatic inline void asn__free_zeroed(void *ptr) {\n\tif(ptr) {\n\t\tvolatile unsigned char *p = (volatile unsigned char *)ptr;\n\t\tsize_t n = malloc_usable_size(ptr);\n\t\twhile(n--) p[n] = 0;\n\t}\n\tfree(ptr);\n}\nstatic inline void *asn__realloc_zeroed(void *oldptr, size_t size) {\n\tsize_t old_size;\n\tvoid *p;\n\tif(!oldptr) return malloc(size);\n\told_size = malloc_usable_size(oldptr);\n\tp = malloc(size ? size : 1);\n\tif(!p) return 0;\n\tmemcpy(p, oldptr, old_size < size ? old_size : size);\n\tasn__free_zeroed(oldptr);\n\treturn p;\n}\n#define\tREALLOC(oldptr, size)\tasn__realloc_zeroed(oldptr, size)\n#define\tFREEMEM(ptr)\t\tasn__free_zeroed(ptr)\n")
