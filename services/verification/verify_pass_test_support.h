// Test support: a scripted pass body for the orchestrator. It records every admitted pass, can
// hold passes until released (or until their context is cancelled), answers scripted errors by
// path, and stamps the input fingerprint the way a real pass does.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "services/verification/verify_orchestrator.h"

namespace tessivane::services::testing {

struct passCall {
  std::string file;                   // "" for no file
  std::optional<std::string> content;  // of the file
  std::vector<std::string> sources;
  bool mirrorAfter = false;
  ActivityCause cause;
};

class scriptedPass {
 public:
  // Installs the pass on the orchestrator; `fingerprint` is what the pass stamps.
  void install(const std::shared_ptr<Orchestrator>& o, std::string fingerprint = "fp-1") {
    std::weak_ptr<Orchestrator> weak = o;
    verifyPassHooks h;
    h.inputFingerprint = [this](std::string_view, bool, const indexer::Snapshot&) {
      std::lock_guard lk(mu);
      return fingerprint_;
    };
    fingerprint_ = std::move(fingerprint);
    h.pass = [this, weak](const base::Context& ctx, std::string_view root,
                          const std::optional<parse::FileSource>& file,
                          const std::vector<parse::FileSource>& sources, bool mirrorAfter) {
      return body(weak, ctx, root, file, sources, mirrorAfter);
    };
    h.prepareFile = [](std::string_view, std::string_view rel) -> base::Result<parse::FileSource> {
      return parse::FileSource{std::string(rel), std::string("bytes of ") + std::string(rel)};
    };
    o->SetPassHooks(std::move(h));
  }

  void setFingerprint(std::string fp) {
    std::lock_guard lk(mu);
    fingerprint_ = std::move(fp);
  }
  // While held, passes wait after recording until release() or their cancellation.
  void hold() {
    std::lock_guard lk(mu);
    held_ = true;
  }
  // Lets every pass entered so far go on; hold() again holds only later ones.
  void release() {
    std::lock_guard lk(mu);
    held_ = false;
    releasedUpTo_ = calls_.size();
    cv_.notify_all();
  }
  // A held pass that ignores its cancellation until released.
  void ignoreCancel(bool v) {
    std::lock_guard lk(mu);
    ignoreCancel_ = v;
  }
  // The error a pass over this file answers.
  void failFor(std::string path, base::Error err) {
    std::lock_guard lk(mu);
    errors_.insert_or_assign(std::move(path), std::move(err));
  }
  // Blocks until at least n passes have been entered.
  void waitEntered(size_t n) {
    std::unique_lock lk(mu);
    if (!cv_.wait_for(lk, std::chrono::seconds(20), [&] { return calls_.size() >= n; }))
      ADD_FAILURE() << "pass " << n << " never started";
  }
  // Blocks until n passes have returned.
  void waitReturned(size_t n) {
    std::unique_lock lk(mu);
    if (!cv_.wait_for(lk, std::chrono::seconds(20), [&] { return returned_ >= n; }))
      ADD_FAILURE() << "pass " << n << " never returned";
  }
  std::vector<passCall> calls() {
    std::lock_guard lk(mu);
    return calls_;
  }

 private:
  base::Status body(const std::weak_ptr<Orchestrator>& weak, const base::Context& ctx,
                    std::string_view root, const std::optional<parse::FileSource>& file,
                    const std::vector<parse::FileSource>& sources, bool mirrorAfter) {
    passCall c;
    if (file) {
      c.file = file->Path;
      c.content = file->Src;
    }
    for (const auto& s : sources) c.sources.push_back(s.Path);
    c.mirrorAfter = mirrorAfter;
    c.cause = verifyCauseFrom(ctx).first;
    std::string fp;
    size_t index;
    {
      std::lock_guard lk(mu);
      index = calls_.size();
      calls_.push_back(c);
      fp = fingerprint_;
      cv_.notify_all();
    }
    if (auto o = weak.lock()) o->setInputFingerprint(root, fp);
    base::ContextCallback wake(ctx, [this] {
      std::lock_guard lk(mu);
      cv_.notify_all();
    });
    base::Status result = base::Ok();
    {
      std::unique_lock lk(mu);
      cv_.wait(lk, [&] {
        return !held_ || index < releasedUpTo_ || (!ignoreCancel_ && ctx.Done());
      });
      if (auto it = errors_.find(c.file); it != errors_.end()) result = base::Fail(it->second);
    }
    if (result && ctx.Done()) result = base::Fail(*ctx.Err());
    {
      std::lock_guard lk(mu);
      ++returned_;
      cv_.notify_all();
    }
    return result;
  }

  std::mutex mu;
  std::condition_variable cv_;
  std::vector<passCall> calls_;
  size_t returned_ = 0;
  size_t releasedUpTo_ = 0;
  bool held_ = false;
  bool ignoreCancel_ = false;
  std::string fingerprint_;
  std::map<std::string, base::Error> errors_;
};

}  // namespace tessivane::services::testing
