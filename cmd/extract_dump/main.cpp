// extract_dump ROOT: parses every source file under ROOT, extracts each function and prints the
// results as indented JSON.
#include <cstdio>
#include <string>

#include "internal/verify/extract/dump/dump.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: extract_dump ROOT\n");
    return 2;
  }
  auto out = tessivane::extract::DumpTree(argv[1]);
  if (!out) {
    std::fprintf(stderr, "extract_dump: %s\n", out.error().message().c_str());
    return 1;
  }
  std::fwrite(out->data(), 1, out->size(), stdout);
  return 0;
}
