// Completing a tiny model's header with the keys its architecture requires,
// as the library itself names them when it refuses the header. Test thread.
#pragma once

#include <string>
#include <vector>

#include "tiny_model.h"

// Adds the keys the library says are missing or of another type until it
// reads `model`'s header, so that loading reaches the architecture's tensors
// and graph. Returns the tensors it then asks for (none when it gives up).
// Given a `path`, the header so far is written there before each reading, so
// that a reading that ends the process leaves it behind. Sets the library's
// log callback.
std::vector<TinyTensor> CompleteHeader(TinyModel& model, const std::string& path = "");

// Removes `key` from every list of the model's header.
void ForgetHeaderKey(TinyModel& model, const std::string& key);

// Writes the architecture's key `suffix` over any value it had.
void SetHeaderValue(TinyModel& model, const std::string& suffix, uint32_t value);
void SetHeaderValue(TinyModel& model, const std::string& suffix, const std::vector<uint32_t>& values);
