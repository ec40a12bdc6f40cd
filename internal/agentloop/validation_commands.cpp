#include "internal/agentloop/validation_commands.h"

#include <algorithm>
#include <optional>

#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace detail {
namespace {

constexpr std::string_view kShellSyntax = "'\"`;|&<>()\\\n\r";

bool IsAssignment(std::string_view w) {
  if (w.empty()) return false;
  auto head = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!head(w[0])) return false;
  for (size_t i = 1; i < w.size(); ++i) {
    char c = w[i];
    if (c == '=') return true;
    if (!head(c) && !(c >= '0' && c <= '9')) return false;
  }
  return false;
}

// The part after the last '/' (Go's filepath.Base on a non-empty word without trailing '/').
std::string BaseLower(std::string_view w) {
  w = base::TrimRight(w, "/");
  if (auto slash = w.rfind('/'); slash != std::string_view::npos) w.remove_prefix(slash + 1);
  return base::ToLower(w);
}

bool GenericTestArgv(Args args) {
  Args rest = args.subspan(1);
  if (validationHasArg(rest, {"--help", "--version", "--no-run", "--dry-run", "-dskiptests",
                              "-dskiptests=true"}))
    return false;
  return std::any_of(rest.begin(), rest.end(),
                     [](const std::string& w) { return testTaskName(w); });
}

}  // namespace

bool validationHasArg(Args args, std::initializer_list<std::string_view> options) {
  for (const auto& a : args) {
    std::string t = base::ToLower(base::TrimSpace(a));
    for (auto o : options) {
      if (t == o || (t.size() > o.size() && t.starts_with(o) && t[o.size()] == '=')) return true;
    }
  }
  return false;
}

bool testTaskName(std::string_view word) {
  std::string_view trimmed = base::TrimSpace(word);
  std::string t = base::ToLower(trimmed);
  if (t == "test" || t.starts_with("test:") || t.starts_with("test-") || t.starts_with("test.") ||
      t.ends_with(":test") || t.ends_with("-test") || t.ends_with(".test"))
    return true;
  return trimmed.ends_with("Test");
}

bool vitestFileLikeToken(std::string_view word) {
  if (word.find('/') != std::string_view::npos || word.find('\\') != std::string_view::npos)
    return true;
  std::string t = base::ToLower(word);
  for (std::string_view ext : {".ts", ".tsx", ".js", ".jsx", ".mjs", ".cjs", ".mts", ".cts"})
    if (t.ends_with(ext)) return true;  // covers the .spec.* and .test.* forms too
  return false;
}

bool directTestRunnerArgv(Args args) {
  if (args.empty()) return false;
  // The runner is its exact word (a version suffix "@x" aside): a path, a scoped package or any
  // other remote name is not an approved runner, even when it ends in a runner's name.
  std::string runner = base::ToLower(base::TrimSpace(args[0]));
  if (size_t at = runner.rfind('@'); at != std::string::npos && at > 0) runner.resize(at);
  Args rest = args.subspan(1);
  if (validationHasArg(rest, {"--help", "--version"})) return false;
  if (runner == "jest")
    return !validationHasArg(rest, {"--listtests", "--showconfig", "--passwithnotests"});
  if (runner == "ctest") return !validationHasArg(rest, {"-n", "--show-only"});
  if (runner == "rspec") return !validationHasArg(rest, {"--dry-run"});
  if (runner == "pytest")
    return !validationHasArg(rest, {"--collect-only", "--co", "--fixtures", "--markers"});
  if (runner == "vitest")
    return validationHasArg(rest, {"run"}) && !validationHasArg(rest, {"--passwithnotests"});
  return runner == "unittest";
}

bool wrappedTestRunnerArgv(Args args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const auto& w = args[i];
    if (w == "--" || w == "--yes" || w == "-y") continue;
    if (w.starts_with("-")) return false;
    return directTestRunnerArgv(args.subspan(i));
  }
  return false;
}

bool packageManagerTestArgv(Args args) {
  if (validationHasArg(
          args, {"--help", "--version", "--if-present", "--passwithnotests", "--collect-only",
                 "--co", "--no-run", "--dry-run", "--listtests", "--showconfig"}))
    return false;
  for (size_t i = 0; i < args.size(); ++i) {
    const auto& w = args[i];
    if (w == "--silent" || w == "-s") continue;
    if (w.starts_with("-")) return false;
    if (testTaskName(w)) return true;
    std::string lower = base::ToLower(w);
    if (lower == "dlx" || lower == "exec") return wrappedTestRunnerArgv(args.subspan(i + 1));
    if (lower == "run" || lower == "run-script")
      return i + 1 < args.size() && !args[i + 1].starts_with("-") && testTaskName(args[i + 1]);
    return directTestRunnerArgv(args.subspan(i));
  }
  return false;
}

bool validationTestArgv(Args args) {
  if (args.empty()) return false;
  std::string exe = BaseLower(args[0]);
  if (exe == "go")
    return args.size() >= 2 && args[1] == "test" &&
           !validationHasArg(args.subspan(2), {"-c", "-list"});
  if (exe == "node")
    return args.size() >= 2 && args[1] == "--test" &&
           !validationHasArg(args.subspan(2), {"--help", "--version"});
  if (exe == "npm" || exe == "bun" || exe == "pnpm" || exe == "yarn")
    return packageManagerTestArgv(args.subspan(1));
  if (exe == "npx") return wrappedTestRunnerArgv(args.subspan(1));
  for (std::string_view r : {"jest", "rspec", "ctest", "pytest", "vitest", "unittest"})
    if (exe == r) return directTestRunnerArgv(args);
  if (exe == "python" || exe == "python3")
    return args.size() >= 3 && args[1] == "-m" && directTestRunnerArgv(args.subspan(2));
  for (std::string_view g :
       {"sbt", "mix", "mvn", "task", "make", "dart", "buck", "deno", "meson", "swift", "bazel",
        "cargo", "dotnet", "gradle", "flutter", "gradlew", "xcodebuild"})
    if (exe == g) return GenericTestArgv(args);
  return false;
}

base::Status validateValidationCommandDollarUsage(Args args, bool go_test) {
  for (size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a.find('$') == std::string::npos) continue;
    if (!go_test) return base::Fail("shell-style $ expansion is not allowed");
    std::string_view pattern;
    if (i > 0 && args[i - 1] == "-run") {
      pattern = a;
    } else if (a.starts_with("-run=")) {
      pattern = std::string_view(a).substr(5);
    } else {
      return base::Fail("shell-style $ expansion is not allowed");
    }
    if (std::count(pattern.begin(), pattern.end(), '$') != 1 || !pattern.ends_with('$'))
      return base::Fail("only one trailing $ anchor is allowed in a go test -run pattern");
  }
  return base::Ok();
}

base::Result<std::vector<std::string>> canonicalGoTestValidationArgv(Args args) {
  std::vector<std::string> out(args.begin(), args.end());
  std::optional<std::string> run;
  bool verbose = false;
  for (size_t i = 2; i < out.size(); ++i) {
    auto& a = out[i];
    if (a == "-v=true") a = "-v";
    if (a == "-v=false")
      return base::Fail("targeted go test command must not disable verbose output");
    if (a == "-v") verbose = true;
    if (a == "-run") {
      run = i + 1 < out.size() ? out[i + 1] : "";
    } else if (a.starts_with("-run=")) {
      run = a.substr(5);
    }
  }
  bool targeted = run.has_value() && !base::TrimSpace(*run).empty();
  if (targeted && !verbose) out.emplace_back("-v");
  return out;
}

bool isPytestRun(Args args) {
  if (args.empty()) return false;
  std::string exe = BaseLower(args[0]);
  if (exe == "pytest") return true;
  return exe.starts_with("python") && args.size() >= 3 && args[1] == "-m" &&
         base::EqualFold(args[2], "pytest");
}

std::vector<std::string> canonicalPytestValidationArgv(Args args) {
  std::vector<std::string> out;
  bool verbose = false;
  for (const auto& a : args) {
    if (a == "-q" || a == "--quiet") continue;
    if (a == "-v" || a == "-vv" || a == "--verbose") verbose = true;
    out.push_back(a);
  }
  if (!verbose) out.emplace_back("-v");
  return out;
}

bool isVitestRun(Args args) {
  return !args.empty() && BaseLower(args[0]) == "vitest";
}

std::vector<std::string> canonicalVitestValidationArgv(Args args) {
  std::vector<std::string> out;
  if (args.empty()) return out;
  out.push_back(args[0]);
  bool reporter = false;
  auto add_reporter = [&] {
    if (!reporter) out.emplace_back("--reporter=verbose");
    reporter = true;
  };
  for (size_t i = 1; i < args.size();) {
    const auto& w = args[i];
    if (w == "-t" || w == "--testNamePattern") {
      if (i + 1 >= args.size()) break;  // a pattern option without a value is dropped
      const auto& value = args[i + 1];
      size_t j = i + 2;
      while (j < args.size() && !args[j].starts_with("-") && !vitestFileLikeToken(args[j])) ++j;
      if (!vitestFileLikeToken(value)) {
        out.emplace_back("-t");
        out.push_back(value);
      }
      i = j;
      continue;
    }
    if (w.starts_with("-t=") || w.starts_with("--testNamePattern=")) {
      std::string value = w.substr(w.find('=') + 1);
      if (!value.empty() && !vitestFileLikeToken(value)) {
        out.emplace_back("-t");
        out.push_back(std::move(value));
      }
      ++i;
      continue;
    }
    if (w == "--reporter" || w == "-r") {
      add_reporter();
      i += 2;
      continue;
    }
    if (w.starts_with("--reporter=")) {
      add_reporter();
      ++i;
      continue;
    }
    out.push_back(w);
    ++i;
  }
  add_reporter();
  return out;
}

}  // namespace detail

base::Result<ValidationCommandParts> CanonicalValidationCommandParts(std::string_view command) {
  std::string_view trimmed = base::TrimSpace(command);
  auto fields = base::Fields(trimmed);
  if (fields.empty()) return ValidationCommandParts{};
  // Checked on the whole line, so a line break between words is refused as well.
  if (trimmed.find_first_of(detail::kShellSyntax) != std::string_view::npos)
    return base::Fail("shell syntax is not allowed");
  std::vector<std::string> words(fields.begin(), fields.end());
  const std::string prefix(kGoModuleOffPrefix);
  ValidationCommandParts parts;
  size_t i = 0;
  while (i < words.size() && detail::IsAssignment(words[i])) {
    if (i > 0 || words[i] != prefix)
      return base::Fail("only " + prefix +
                        " is allowed as an approved dynamic-validation environment prefix");
    parts.Env.push_back(words[i]);
    ++i;
  }
  if (i == words.size()) return base::Fail("approved dynamic validation has no executable command");
  std::vector<std::string> args(words.begin() + static_cast<ptrdiff_t>(i), words.end());
  for (size_t k = 1; k < args.size(); ++k)
    if (detail::IsAssignment(args[k]))
      return base::Fail("environment assignments are allowed only as the exact leading " + prefix +
                        " prefix");
  const std::string& exe = args[0];
  if (exe.find('/') != std::string::npos || exe.find('\\') != std::string::npos || exe == "." ||
      exe == "..")
    return base::Fail("approved dynamic validation requires a bare test-runner executable");
  bool go_test = base::ToLower(exe) == "go" && args.size() >= 2 && args[1] == "test";
  if (!parts.Env.empty() && !go_test) return base::Fail(prefix + " is allowed only for go test");
  TRY_STATUS(detail::validateValidationCommandDollarUsage(args, go_test));
  if (go_test) {
    ASSIGN_OR_RETURN(args, detail::canonicalGoTestValidationArgv(args));
  } else if (detail::isPytestRun(args)) {
    args = detail::canonicalPytestValidationArgv(args);
  } else if (detail::isVitestRun(args)) {
    args = detail::canonicalVitestValidationArgv(args);
  }
  std::vector<std::string> all = parts.Env;
  all.insert(all.end(), args.begin(), args.end());
  parts.Canonical = base::Join(all, " ");
  parts.Argv = std::move(args);
  return parts;
}

bool IsTestValidationCommand(std::string_view command) {
  auto parts = CanonicalValidationCommandParts(command);
  return parts && detail::validationTestArgv(parts->Argv);
}

}  // namespace tessivane::agentloop
