#include "service/flow/js/js.h"

// The texts are pulled in by the assembler, byte for byte, from the files
// that scripts/setup.sh fetched and checked (see CMakeLists.txt).

__asm__(
    ".section .rodata\n"
    ".balign 16\n"
    ".global ostrel_js_moment_begin\n"
    "ostrel_js_moment_begin:\n"
    ".incbin \"" OSTREL_MOMENT_PATH "\"\n"
    ".global ostrel_js_moment_end\n"
    "ostrel_js_moment_end:\n"
    ".byte 0\n"
    ".balign 16\n"
    ".global ostrel_js_lodash_begin\n"
    "ostrel_js_lodash_begin:\n"
    ".incbin \"" OSTREL_LODASH_PATH "\"\n"
    ".global ostrel_js_lodash_end\n"
    "ostrel_js_lodash_end:\n"
    ".byte 0\n"
    ".previous\n");

extern "C" const char ostrel_js_moment_begin[];
extern "C" const char ostrel_js_moment_end[];
extern "C" const char ostrel_js_lodash_begin[];
extern "C" const char ostrel_js_lodash_end[];

namespace service::flow::js {

const std::string_view Moment(ostrel_js_moment_begin,
                              static_cast<size_t>(ostrel_js_moment_end - ostrel_js_moment_begin));
const std::string_view Lodash(ostrel_js_lodash_begin,
                              static_cast<size_t>(ostrel_js_lodash_end - ostrel_js_lodash_begin));

}  // namespace service::flow::js
