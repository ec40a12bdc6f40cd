#include "services/test_files.h"

#include <string>

#include "internal/base/strings.h"

namespace tessivane::services {

bool isTestFileName(std::string_view raw) {
  const std::string n = base::ToLower(raw);
  if (n.ends_with("_test.py") || (n.starts_with("test_") && n.ends_with(".py"))) return true;
  if (n.ends_with("_test.go")) return true;
  for (auto s : {".test.js", ".test.ts", ".spec.js", ".spec.ts", ".test.jsx", ".test.tsx",
                 ".spec.jsx", ".spec.tsx", ".test.mts", ".spec.mts", ".test.cts", ".spec.cts",
                 "test.java", "tests.java", "_test.rb", "_spec.rb", "_test.exs"})
    if (n.ends_with(s)) return true;
  return false;
}

}  // namespace tessivane::services
