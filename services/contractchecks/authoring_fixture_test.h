// A contract-checks service over a temp project and a loopback model provider that answers the
// rule judge (passing every listed rule unless told otherwise), the test writer (with queued
// files) and the set-up repair (with a set reply), recording every request it gets.
#pragma once

#include <deque>
#include <mutex>
#include <set>

#include "services/contractchecks/judge_model_fake_test.h"

namespace tessivane::services::testing {

class AuthoringModels {
 public:
  struct Call {
    std::string system;
    std::string user;
  };

  std::string url() const { return server_.url(); }
  // The test files the test writer returns, in order; the last one repeats.
  void testFiles(std::vector<std::string> files) {
    std::lock_guard lk(mu_);
    testFiles_.assign(files.begin(), files.end());
  }
  void setupReply(std::string reply) {
    std::lock_guard lk(mu_);
    setupReply_ = std::move(reply);
  }
  void fail(std::string id) {
    std::lock_guard lk(mu_);
    failing_.insert(std::move(id));
  }
  std::vector<Call> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // The calls whose user message starts with `prefix` ("" for all).
  size_t count(std::string_view prefix) {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& c : calls_)
      if (base::HasPrefix(c.user, prefix)) ++n;
    return n;
  }

 private:
  base::ServerResponse answer(const ModelCall& in) {
    Call call{in.system, in.user};
    std::string content;
    std::lock_guard lk(mu_);
    calls_.push_back(call);
    if (base::HasPrefix(call.user, "Source file: ")) {
      if (!testFiles_.empty()) {
        content = testFiles_.front();
        if (testFiles_.size() > 1) testFiles_.pop_front();
      }
    } else if (base::HasPrefix(call.user, "Test setup error:\n")) {
      content = setupReply_;
    } else {
      content = "<results>";
      for (const auto& id : judgedRuleIDs(call.user)) {
        bool pass = !failing_.count(id);
        content += "<item id=\"" + id + "\" pass=\"" + (pass ? "true" : "false") +
                   "\"><facts>- read the file</facts><why>" +
                   (pass ? "The code does what the rule states." : "The rule is broken.") +
                   "</why>" + (pass ? "" : "<evidence line=\"1\">x</evidence>") + "</item>";
      }
      content += "</results>";
    }
    return completionResponse(content);
  }

  std::mutex mu_;
  std::vector<Call> calls_;
  std::deque<std::string> testFiles_;
  std::string setupReply_ = "none";
  std::set<std::string> failing_;
  LoopbackModel server_{[this](const ModelCall& call) { return answer(call); }};
};

// The service over the authoring model, counting the events it emits.
class AuthoringTest : public ContractChecksServiceTest {
 protected:
  std::string modelURL() override { return models_.url(); }
  void addDeps(ServiceDeps& deps) override {
    deps.Emit = [this](const base::Json&) {
      std::lock_guard lk(mu_);
      ++events_;
    };
  }
  void write(std::string_view rel, std::string_view content) {
    ASSERT_TRUE(base::WriteFile(root_ + "/" + std::string(rel), content));
  }
  int events() {
    std::lock_guard lk(mu_);
    return events_;
  }

  AuthoringModels models_;
  std::mutex mu_;
  int events_ = 0;
};

}  // namespace tessivane::services::testing
