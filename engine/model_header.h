// What a model file does to the library that its own checks cannot turn into
// a failed load: header values it divides by or follows into memory it never
// made, and models it makes that a chat cannot use. Loader thread.
#pragma once

#include <string>

struct llama_context;

// The first header value of the file at `path` (UTF-8) that would end the
// process while the library loads it (a division by zero, memory it never
// made), as a sentence naming the key and the value; empty when none is
// found, also when gguf cannot read the file (the library then reports that itself).
std::string FindBadHeaderValue(const std::string& path);

// Why a chat cannot use the model of `ctx`, which the library made, as a
// sentence; empty when it can. Decodes one token and forgets it, on this
// thread alone, where a failed check of the library throws (library_checks.h).
std::string FindUnusableModel(llama_context* ctx);
