// A failed check of the library as a failed call on the thread that asked for
// it. The exception unwinds through ggml's C frames: GCC on x86-64 gives every
// function unwind tables by default (-fasynchronous-unwind-tables; readelf
// shows .eh_frame in every ggml object of our build), and those frames hold
// nothing to release. The library's checks during loading hold no lock of its own.

#include "library_checks.h"

#include <cstdio>

#include "engine.h"

namespace {

thread_local LibraryChecksFail* innermost_scope = nullptr;

}  // namespace

LibraryChecksFail::LibraryChecksFail() : outer(innermost_scope) { innermost_scope = this; }

LibraryChecksFail::~LibraryChecksFail() { innermost_scope = outer; }

void OnLibraryCheckFailed(const char* message) {
    // No allocation before the text is out: the check may have failed because memory ran out.
    const char* text = message ? message : "";
    LlamaLogCallback(GGML_LOG_LEVEL_ERROR, text, nullptr);
    LlamaLogCallback(GGML_LOG_LEVEL_ERROR, "\n", nullptr);
    if (innermost_scope) {
        innermost_scope->failed = true;
        throw LibraryCheckFailed(text);
    }
    fprintf(stderr, "%s\n", text);  // where the library would have written it before it ends the process
}
