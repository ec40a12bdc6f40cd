// Guidance for a model that writes one test file for one source file, per kind of project
// (Angular, React/TypeScript, Go, Python), and the judgement whether a failed test is worth
// another generation attempt.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tessivane::testintel {

struct Target {
  std::string Root;          // package root; the other paths are relative to it
  std::string FilePath;      // the source file under test
  std::string TestFilePath;  // the test file to be written; may be empty
  std::string Language;      // "typescript", "javascript", "go", "python", ...
};

struct Plan {
  std::string Guidance;  // never ends in a newline
  std::any Data;         // private to the plugin that made the plan
  bool Empty() const { return Guidance.empty() && !Data.has_value(); }
};

struct componentImport {
  std::string symbol;
  bool isDefault = false;
  std::vector<std::string> specifiers;  // best first
};

struct reactPlan {
  componentImport component;
  bool jestDom = false;
  std::string jestDomImport;
};

struct Correction {
  std::string code;
  bool changed = false;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual Correction Correct(const std::string& code, const Plan& plan) const = 0;
  virtual std::string ID() const = 0;
  virtual Plan MakePlan(const Target& target) const = 0;
  virtual bool RetryableError(const std::string& message) const = 0;
  virtual bool Supports(const Target& target) const = 0;
};

class AngularPlugin final : public Plugin {
 public:
  Correction Correct(const std::string& code, const Plan& plan) const override;
  std::string ID() const override { return "angular-ts"; }
  Plan MakePlan(const Target& target) const override;
  bool RetryableError(const std::string& message) const override;
  bool Supports(const Target& target) const override;
};

class ReactPlugin final : public Plugin {
 public:
  Correction Correct(const std::string& code, const Plan& plan) const override;
  std::string ID() const override { return "react-ts"; }
  Plan MakePlan(const Target& target) const override;
  bool RetryableError(const std::string& message) const override;
  bool Supports(const Target& target) const override;
};

class GoPlugin final : public Plugin {
 public:
  Correction Correct(const std::string& code, const Plan&) const override { return {code, false}; }
  std::string ID() const override { return "go"; }
  Plan MakePlan(const Target& target) const override;
  bool RetryableError(const std::string& message) const override;
  bool Supports(const Target& target) const override;
};

class PythonPlugin final : public Plugin {
 public:
  Correction Correct(const std::string& code, const Plan&) const override { return {code, false}; }
  std::string ID() const override { return "python"; }
  Plan MakePlan(const Target& target) const override;
  bool RetryableError(const std::string& message) const override;
  bool Supports(const Target& target) const override;
};

namespace detail {
std::string pyModulePath(const std::string& file_path);
}

}  // namespace tessivane::testintel
