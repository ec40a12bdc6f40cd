#include <mutex>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/llm/swarm/tools/hub.h"

namespace tessivane::llm::swarm::tools {

std::string normalizeMemoryKey(std::string_view key) {
  std::string_view k = base::TrimSpace(key);
  while (!k.empty() && k.front() == '.') k.remove_prefix(1);
  while (!k.empty() && k.back() == '.') k.remove_suffix(1);
  return std::string(k);
}

std::string indentMemoryValue(std::string_view value) {
  while (!value.empty() && value.back() == '\n') value.remove_suffix(1);
  std::string out;
  for (std::string_view line : base::Split(value, "\n")) out += "    " + std::string(line) + "\n";
  if (!out.empty()) out.pop_back();
  return out;
}

void WorkingMemory::Set(std::string_view key, std::string value) {
  const std::string k = normalizeMemoryKey(key);
  if (k.empty()) return;
  std::unique_lock lk(mu_);
  entries_[k] = std::move(value);
}

void WorkingMemory::Append(std::string_view key, std::string_view item) {
  const std::string k = normalizeMemoryKey(key);
  const std::string it(base::TrimSpace(item));
  if (k.empty() || it.empty()) return;
  std::unique_lock lk(mu_);
  std::string& v = entries_[k];
  for (std::string_view line : base::Split(v, "\n")) {
    std::string_view t = base::TrimSpace(line);
    if (t.starts_with("- ")) t.remove_prefix(2);
    if (base::TrimSpace(t) == it) return;
  }
  v = v.empty() ? "- " + it : v + "\n- " + it;
}

std::optional<std::string> WorkingMemory::Get(std::string_view key) const {
  const std::string k = normalizeMemoryKey(key);
  std::shared_lock lk(mu_);
  auto f = entries_.find(k);
  if (f == entries_.end()) return std::nullopt;
  return f->second;
}

std::map<std::string, std::string> WorkingMemory::List(std::string_view prefix) const {
  const std::string p = normalizeMemoryKey(prefix);
  std::shared_lock lk(mu_);
  if (p.empty()) return entries_;
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : entries_)
    if (k == p || k.starts_with(p + ".")) out.emplace(k, v);
  return out;
}

std::string WorkingMemory::Render() const {
  std::shared_lock lk(mu_);
  std::string out;
  for (const auto& [k, v] : entries_) {
    if (base::TrimSpace(v).find('\n') == std::string_view::npos)
      out += "- " + k + ": " + v + "\n";
    else
      out += "- " + k + ":\n" + indentMemoryValue(v) + "\n";
  }
  return out;
}

std::vector<TodoItem> normalizeTodos(const std::vector<TodoItem>& items) {
  std::vector<TodoItem> out;
  for (const auto& i : items) {
    const std::string content(base::TrimSpace(i.Content));
    if (content.empty()) continue;
    std::string status = base::ToLower(base::TrimSpace(i.Status));
    if (status != "completed" && status != "in_progress") status = "pending";
    out.push_back({content, status});
  }
  return out;
}

void TodoStore::Seed(const std::vector<TodoItem>& items) {
  if (items.empty()) return;
  std::lock_guard lk(mu_);
  if (items_.empty()) items_ = normalizeTodos(items);
}

void TodoStore::Set(const std::vector<TodoItem>& items) {
  std::lock_guard lk(mu_);
  items_ = normalizeTodos(items);
}

std::vector<TodoItem> TodoStore::Items() const {
  std::lock_guard lk(mu_);
  return items_;
}

std::string renderTodos(const std::vector<TodoItem>& items) {
  if (items.empty())
    return "Todo list is empty. Call todo_write with the concrete steps to complete this task "
           "before doing the work.";
  std::string out;
  size_t done = 0;
  for (const auto& i : items) {
    const char* mark = i.Status == "completed" ? "[x]" : i.Status == "in_progress" ? "[~]" : "[ ]";
    done += i.Status == "completed";
    out += std::string(mark) + " " + i.Content + "\n";
  }
  if (done == items.size())
    out += "\nAll " + std::to_string(items.size()) +
           " steps completed. Verify the result, then finish.";
  else
    out += "\n" + std::to_string(done) + "/" + std::to_string(items.size()) +
           " done — keep going; do not finish the task until every step is completed.";
  return out;
}

base::Result<std::string> Hub::memorySet(const base::Context&, std::string_view args) const {
  if (!WorkingMemory) return std::string("working memory unavailable");
  auto obj = detail::decodeArgs(args);
  if (!obj) return std::unexpected(obj.error());
  auto key = detail::str(*obj, "key");
  auto value = detail::str(*obj, "value");
  if (!key) return std::unexpected(key.error());
  if (!value) return std::unexpected(value.error());
  if (base::TrimSpace(*key).empty()) return base::Fail("key required");
  WorkingMemory->Set(*key, *value);
  return "ok — set " + normalizeMemoryKey(*key);
}

base::Result<std::string> Hub::memoryAppend(const base::Context&, std::string_view args) const {
  if (!WorkingMemory) return std::string("working memory unavailable");
  auto obj = detail::decodeArgs(args);
  if (!obj) return std::unexpected(obj.error());
  auto key = detail::str(*obj, "key");
  auto item = detail::str(*obj, "item");
  if (!key) return std::unexpected(key.error());
  if (!item) return std::unexpected(item.error());
  if (base::TrimSpace(*key).empty() || base::TrimSpace(*item).empty())
    return base::Fail("key and item required");
  WorkingMemory->Append(*key, *item);
  const std::string k = normalizeMemoryKey(*key);
  return "ok — appended to " + k + ":\n" + WorkingMemory->Get(k).value_or("");
}

base::Result<std::string> Hub::memoryGet(const base::Context&, std::string_view args) const {
  if (!WorkingMemory) return std::string("working memory unavailable");
  std::string key;
  if (auto obj = detail::decodeArgs(args))
    if (auto k = detail::str(*obj, "key")) key = *k;
  const std::string k = normalizeMemoryKey(key);
  if (auto v = WorkingMemory->Get(k)) return *v;
  const auto entries = WorkingMemory->List(k);
  if (entries.empty())
    return "(no working-memory entries" + (k.empty() ? std::string() : " under " + k) + ")";
  std::string out;
  for (const auto& [ek, v] : entries) out += ek + " = " + v + "\n";
  if (!out.empty()) out.pop_back();
  return out;
}

base::Result<std::string> Hub::todoWrite(const base::Context&, std::string_view args) const {
  auto obj = detail::decodeArgs(args);
  if (!obj) return base::Fail("todo_write: " + obj.error().message());
  std::vector<TodoItem> items;
  if (const base::Json* t = detail::field(*obj, "todos"); t && !t->is_null()) {
    if (!t->is_array()) return base::Fail("todo_write: json: cannot unmarshal todos into a list");
    for (const auto& i : *t) {
      auto c = detail::str(i, "content");
      auto s = detail::str(i, "status");
      if (!c) return base::Fail("todo_write: " + c.error().message());
      if (!s) return base::Fail("todo_write: " + s.error().message());
      items.push_back({*c, *s});
    }
  }
  auto store = Todos ? Todos : std::make_shared<TodoStore>();
  store->Set(items);
  return renderTodos(store->Items());
}

}  // namespace tessivane::llm::swarm::tools
