#include "internal/portreg/portreg.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/paths/folders.h"

namespace tessivane::portreg {
namespace {

bool SafeChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

std::string shortHash(std::string_view s) {
  return base::Sha256Hex(s).substr(0, 12);
}

base::OrderedJson ToJSON(const Record& r) {
  base::OrderedJson j = base::OrderedJson::object();
  j["schemaVersion"] = r.SchemaVersion;
  j["role"] = r.Role;
  if (!r.WindowID.empty()) j["windowId"] = r.WindowID;
  if (!r.ProjectRoot.empty()) j["projectRoot"] = r.ProjectRoot;
  j["pid"] = r.PID;
  j["scheme"] = r.Scheme;
  j["host"] = r.Host;
  j["port"] = r.Port;
  j["baseUrl"] = r.BaseURL;
  if (!r.APIPath.empty()) j["apiPath"] = r.APIPath;
  if (!r.HealthURL.empty()) j["healthUrl"] = r.HealthURL;
  if (!r.StartedAt.empty()) j["startedAt"] = r.StartedAt;
  if (!r.StartToken.empty()) j["startToken"] = r.StartToken;
  return j;
}

// Reads a record; only a record with a non-empty trimmed role counts.
std::optional<Record> decode(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return std::nullopt;
  auto j = base::DecodeStrict(*data);
  if (!j || !j->is_object()) return std::nullopt;
  Record r;
  bool ok = true;
  auto str = [&](const char* k, std::string& out) {
    auto v = base::GetString(*j, k);
    if (!v)
      ok = false;
    else if (*v)
      out = **v;
  };
  auto num = [&](const char* k, int& out) {
    auto v = base::GetInt(*j, k);
    if (!v)
      ok = false;
    else if (*v)
      out = static_cast<int>(**v);
  };
  num("schemaVersion", r.SchemaVersion);
  str("role", r.Role);
  str("windowId", r.WindowID);
  str("projectRoot", r.ProjectRoot);
  num("pid", r.PID);
  str("scheme", r.Scheme);
  str("host", r.Host);
  num("port", r.Port);
  str("baseUrl", r.BaseURL);
  str("apiPath", r.APIPath);
  str("healthUrl", r.HealthURL);
  str("startedAt", r.StartedAt);
  str("startToken", r.StartToken);
  if (!ok || base::TrimSpace(r.Role).empty()) return std::nullopt;
  return r;
}

// The process start token. Linux has none: liveness is the process-existence test alone.
std::string procStartToken(int /*pid*/) {
  return "";
}

bool alive(const Record& r) {
  if (!detail::pidExists(r.PID)) return false;
  if (!r.StartToken.empty()) {
    const std::string now = procStartToken(r.PID);
    if (!now.empty() && now != r.StartToken) return false;
  }
  return true;
}

void removeIfStale(const std::string& path) {
  auto r = decode(path);
  if (r && (r->PID == ::getpid() || alive(*r))) return;
  (void)base::Remove(path);
}

void reap(const std::string& dir) {
  auto entries = base::ReadDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.is_dir) continue;
    const std::string path = base::filepath::Join(dir, e.name);
    if (e.name.ends_with(".json")) {
      auto r = decode(path);
      if (!r || (r->PID != ::getpid() && !alive(*r))) removeIfStale(path);
    } else if (e.name.find(".json.") != std::string::npos) {
      auto st = base::Stat(path);
      if (st && std::chrono::system_clock::now() - st->mtime > std::chrono::seconds(120))
        (void)base::Remove(path);
    }
  }
}

}  // namespace

namespace detail {

std::string key(std::string_view role, std::string_view window_id) {
  // One "_" per character (an invalid byte counting as one), not per byte.
  std::string r;
  for (std::string_view rest = base::TrimSpace(role); !rest.empty();) {
    auto [rune, width] = base::DecodeRune(rest);
    r += rune < 0x80 && SafeChar(static_cast<char>(rune)) ? static_cast<char>(rune) : '_';
    rest.remove_prefix(width);
  }
  if (r.empty()) r = "backend";
  for (auto& c : r)
    if (c == '-') c = '_';
  const std::string_view w = base::TrimSpace(window_id);
  if (w.empty()) return r;
  bool plain = w.size() <= 40;
  for (char c : w) plain = plain && SafeChar(c);
  if (plain) return r + "-" + std::string(w);
  return r + "-" + shortHash(w);
}

bool pidExists(int pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace detail

base::Result<std::string> Dir() {
  return Dir(base::RealSystem::Get());
}

base::Result<std::string> Dir(const base::System& sys) {
  ASSIGN_OR_RETURN(std::string home, paths::TessivaneHomeDir(sys));
  return base::filepath::Join(home, "backends");
}

base::Status Publish(Record rec) {
  return Publish(std::move(rec), base::RealSystem::Get());
}

base::Status Publish(Record rec, const base::System& sys) {
  if (base::TrimSpace(rec.Role).empty()) return base::Fail("portreg: record needs a role");
  if (rec.SchemaVersion == 0) rec.SchemaVersion = 1;
  if (rec.PID == 0) rec.PID = ::getpid();
  if (rec.StartToken.empty() && rec.PID == ::getpid()) rec.StartToken = procStartToken(rec.PID);
  if (rec.Scheme.empty()) rec.Scheme = "http";
  if (rec.Host.empty()) rec.Host = "127.0.0.1";
  if (rec.BaseURL.empty() && rec.Port > 0)
    rec.BaseURL = rec.Scheme + "://" + rec.Host + ":" + std::to_string(rec.Port);
  if (rec.HealthURL.empty() && !rec.BaseURL.empty()) rec.HealthURL = rec.BaseURL + "/healthz";

  ASSIGN_OR_RETURN(std::string dir, Dir(sys));
  TRY_STATUS(base::MkdirAll(dir, 0755));
  reap(dir);
  ASSIGN_OR_RETURN(std::string data, base::MarshalIndent(ToJSON(rec)));

  const std::string name = detail::key(rec.Role, rec.WindowID) + ".json";
  std::string tmp = base::filepath::Join(dir, name + ".XXXXXX");
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return base::Fail(base::PathError("open", tmp, errno));
  auto fail = [&](base::Error err) -> base::Status {
    (void)base::Remove(tmp);
    return base::Fail(std::move(err));
  };
  std::string_view rest = data;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return fail(base::PathError("write", tmp, e));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fchmod(fd, 0644) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(base::PathError("chmod", tmp, e));
  }
  if (::close(fd) != 0) return fail(base::PathError("close", tmp, errno));
  if (auto st = base::Rename(tmp, base::filepath::Join(dir, name)); !st) return fail(st.error());
  return base::Ok();
}

base::Status Remove(std::string_view role, std::string_view window_id) {
  return Remove(role, window_id, base::RealSystem::Get());
}

base::Status Remove(std::string_view role, std::string_view window_id, const base::System& sys) {
  ASSIGN_OR_RETURN(std::string dir, Dir(sys));
  auto st = base::Remove(base::filepath::Join(dir, detail::key(role, window_id) + ".json"));
  if (!st && !base::IsNotExist(st.error())) return st;
  return base::Ok();
}

}  // namespace tessivane::portreg
