// The library's failed checks (its assertions): each one's text reaches
// velkin.log; inside a LibraryChecksFail scope it becomes an exception that
// fails the call instead of ending the process. Any thread.
#pragma once

#include <stdexcept>

// What a failed check of the library throws inside a scope; its text is the library's.
struct LibraryCheckFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// While one lives on a thread, a failed check of the library on that thread
// throws LibraryCheckFailed. Only around calls that catch exceptions and
// return null (llama_model_load_from_file and llama_init_from_model do), or
// whose caller catches them, and that run the library on this thread alone: an
// exception must never leave a thread of the library's decoding team.
struct LibraryChecksFail {
    LibraryChecksFail();
    ~LibraryChecksFail();
    LibraryChecksFail(const LibraryChecksFail&) = delete;
    LibraryChecksFail& operator=(const LibraryChecksFail&) = delete;
    bool failed = false;  // a check failed on this thread since the scope began, caught or not
    LibraryChecksFail* outer = nullptr;
};

// Abort callback for ggml_set_abort_callback: writes the library's message to
// velkin.log and to standard error, then throws inside a scope of this thread;
// elsewhere it returns and the library ends the process. Any thread.
void OnLibraryCheckFailed(const char* message);
