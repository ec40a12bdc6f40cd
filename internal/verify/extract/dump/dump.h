// Runs the extraction over every function of a source tree and writes the results as one
// indented JSON document: a list of {"file", "name", "lang", "extraction"} in file and source
// order. Used by the extract_dump tool and by the extraction's golden tests.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace tessivane::extract {

base::Result<std::string> DumpTree(const std::string& root);

}  // namespace tessivane::extract
