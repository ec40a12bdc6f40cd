#include "internal/verify/sftcapture/sftcapture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/filepath.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/llm/llm.h"

namespace tessivane::verify::sftcapture {

base::OrderedJson ToJson(const Record& r) {
  base::Obj o;
  o.Field("id", r.ID).Field("task", r.Task);
  o.FieldOmitEmpty("repo", r.Repo)
      .FieldOmitEmpty("repo_root", r.RepoRoot)
      .FieldOmitEmpty("file", r.File)
      .FieldOmitEmpty("symbol", r.Symbol)
      .FieldOmitEmpty("model", r.Model)
      .FieldOmitEmpty("served_model", r.ServedModel)
      .FieldOmitEmpty("temperature", r.Temperature)
      .FieldOmitEmpty("prompt_version", r.PromptVersion);
  if (r.Messages) {
    base::OrderedJson msgs = base::OrderedJson::array();
    for (const Message& m : *r.Messages)
      msgs.push_back(base::Obj().Field("role", m.Role).Field("content", m.Content).Build());
    o.Field("messages", std::move(msgs));
  } else {
    o.Field("messages", base::OrderedJson(nullptr));
  }
  o.FieldOmitEmpty("thinking", r.Thinking).FieldOmitEmpty("completion", r.Completion);
  if (!r.Verdicts.empty()) {
    base::OrderedJson vs = base::OrderedJson::array();
    for (const Verdict& v : r.Verdicts) {
      base::Obj vo;
      vo.Field("id", v.ID).Field("pass", v.Pass).Field("severity", v.Severity);
      vo.FieldOmitEmpty("why", v.Why).FieldOmitEmpty("facts", v.Facts);
      if (!v.Evidence.empty()) {
        base::OrderedJson ev = base::OrderedJson::array();
        for (const Evidence& e : v.Evidence) {
          base::Obj eo;
          eo.FieldOmitEmpty("line", e.Line).FieldOmitEmpty("quote", e.Quote);
          ev.push_back(std::move(eo).Build());
        }
        vo.Field("evidence", std::move(ev));
      }
      vs.push_back(std::move(vo).Build());
    }
    o.Field("verdicts", std::move(vs));
  }
  return std::move(o).Build();
}

std::vector<Message> MessagesFromTurn(std::string_view system, std::string_view user,
                                      std::string_view assistant) {
  std::vector<Message> out;
  if (std::string_view s = base::TrimSpace(system); !s.empty())
    out.push_back({"system", std::string(s)});
  out.push_back({"user", std::string(user)});
  out.push_back({"assistant", std::string(assistant)});
  return out;
}

std::pair<std::string, std::string> SplitAssistantContent(std::string_view content,
                                                          std::string_view reasoning) {
  std::string r(base::TrimSpace(reasoning));
  auto [t, a] = llm::SplitThinking(content);
  if (r.empty()) return {t, a};
  if (!a.empty()) return {r, a};
  std::string trimmed(base::TrimSpace(content));
  if (t.empty() || t == r) return {r, trimmed};
  return {r + "\n\n" + t, trimmed};
}

std::string PackAssistantContent(std::string_view thinking, std::string_view answer) {
  std::string t(base::TrimSpace(thinking)), a(base::TrimSpace(answer));
  if (t.empty()) return a;
  std::string out = "<redacted_thinking>" + t + "</redacted_thinking>";
  if (!a.empty()) out += "\n" + a;
  return out;
}

std::string CoerceSeverity(bool pass, std::string_view severity) {
  std::string s = base::ToLower(base::TrimSpace(severity));
  if (pass) return "none";
  if (s == "error" || s == "fatal" || s == "warning") return s;
  return "error";
}

Sink::~Sink() {
  (void)Close();
}

base::Status Sink::Append(Record rec) {
  if (rec.Task.empty()) return base::Fail("sftcapture: record task required");
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail("sftcapture: sink closed");
  if (err_) return base::Fail(*err_);
  if (rec.ID.empty()) rec.ID = "capture-" + std::to_string(++seq_);
  const std::string name = rec.Task == "rule_judge" ? "judge.jsonl" : "oracle.jsonl";
  auto fail = [&](base::Error e) {
    err_ = e;
    return base::Fail(std::move(e));
  };
  std::FILE* f = nullptr;
  if (auto it = files_.find(name); it != files_.end()) {
    f = it->second;
  } else {
    std::string path = base::filepath::Join(dir_, name);
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return fail(base::Error("open " + path + ": " + std::strerror(errno)));
    f = ::fdopen(fd, "a");
    if (!f) {
      ::close(fd);
      return fail(base::Error("open " + path + ": " + std::strerror(errno)));
    }
    std::setvbuf(f, nullptr, _IOFBF, 4096);
    files_[name] = f;
  }
  base::Result<std::string> line = base::Marshal(ToJson(rec));
  if (!line) return fail(line.error());
  line->push_back('\n');
  if (std::fwrite(line->data(), 1, line->size(), f) != line->size() || std::fflush(f) != 0)
    return fail(base::Error("write " + name + ": " + std::strerror(errno)));
  return base::Ok();
}

base::Status Sink::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return base::Ok();
  closed_ = true;
  std::optional<base::Error> first;
  for (auto& [name, f] : files_) {
    if (std::fclose(f) != 0 && !first)
      first = base::Error("close " + name + ": " + std::strerror(errno));
  }
  files_.clear();
  if (first) return base::Fail(*first);
  return base::Ok();
}

}  // namespace tessivane::verify::sftcapture
