// The browser sessions the browser tools drive: one long-lived session per key (a swarm or run
// identifier), kept by one process-wide manager. Until the in-app browser exists the default
// session is an HTTP-fetching stand-in that reads pages without running scripts.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tessivane::llm::swarm::tools {

// One browser session. Every answer is JSON text for the model. `query` is a locator: a JSON
// string (matched against name, text, id and test-id) or a JSON object of role, text, id, testid,
// placeholder, css and exact.
class BrowserSession {
 public:
  virtual ~BrowserSession() = default;
  virtual bool Healthy() const { return true; }
  virtual base::Result<std::string> Navigate(const base::Context& ctx, std::string_view url) = 0;
  virtual base::Result<std::string> Snapshot(const base::Context& ctx) = 0;
  virtual base::Result<std::string> Find(const base::Context& ctx, std::string_view query) = 0;
  virtual base::Result<std::string> Click(const base::Context& ctx, std::string_view query) = 0;
  virtual base::Result<std::string> Type(const base::Context& ctx, std::string_view query,
                                         std::string_view value, bool clear_first) = 0;
  virtual base::Result<std::string> Read(const base::Context& ctx, std::string_view query) = 0;
  // A full-page PNG.
  virtual base::Result<std::string> Screenshot(const base::Context& ctx) = 0;
  // The address of the current page ("" before the first navigation).
  virtual std::string CurrentURL() const = 0;
};

using BrowserSessionFactory =
    std::function<base::Result<std::shared_ptr<BrowserSession>>(const base::Context&)>;

// The sessions of the process, by key.
class BrowserManager {
 public:
  // The healthy session of `key`; an unhealthy one is replaced by a new session that reopens its
  // last address; a missing one is created.
  base::Result<std::shared_ptr<BrowserSession>> Session(const base::Context& ctx,
                                                        const std::string& key);
  // The session of `key` when one exists (never creates one).
  std::shared_ptr<BrowserSession> Existing(const std::string& key);
  void Close(const std::string& key);
  // Replaces how new sessions are made (null: the HTTP-fetching session).
  void SetFactory(BrowserSessionFactory factory);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<BrowserSession>> sessions_;
  BrowserSessionFactory factory_;
};

BrowserManager& Browsers();

// The stand-in session: pages fetched over HTTP, elements read from the markup.
std::shared_ptr<BrowserSession> NewHttpBrowserSession();

// The in-app browser's address check: "browser: url required", or only http, https and data.
base::Status CheckBrowserURL(std::string_view url);

}  // namespace tessivane::llm::swarm::tools
