// The lazy test baseline: the suite's state on the pristine tree the run started from, recorded
// when a failing gate finds no baseline, and the fingerprints of suites that crashed.
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "internal/agentloop/engine.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/paths/folders.h"
#include "services/agentloop/unit_test_guard.h"

namespace tessivane::services {

namespace {

const nlohmann::json* bbFind(const agentloop::ValidateContext* vc, const std::string& key) {
  if (!vc || !vc->Blackboard || !vc->Blackboard->is_object()) return nullptr;
  auto it = vc->Blackboard->find(key);
  return it == vc->Blackboard->end() ? nullptr : &*it;
}

std::vector<std::string> suiteCrashRootForms(const std::string& root) {
  std::string t(base::TrimSpace(root));
  while (t.size() > 1 && t.ends_with("/")) t.pop_back();
  if (t.empty() || t == "/") return {};
  std::vector<std::string> forms{t};
  const std::string canon = canonicalTrustWorkspace(t);
  if (!canon.empty() && canon != t) forms.push_back(canon);
  if (forms.size() == 2 && forms[1].size() > forms[0].size()) std::swap(forms[0], forms[1]);
  return forms;
}

// ---- tar ----

struct tarStream {
  const TarReadFunc& read;
  std::string buf;
  size_t pos = 0;

  // Exactly n bytes, or an error ("unexpected EOF" when the stream ends early).
  base::Result<std::string> take(size_t n) {
    while (buf.size() - pos < n) {
      if (pos > 0) {
        buf.erase(0, pos);
        pos = 0;
      }
      char chunk[65536];
      auto got = read(std::span<char>(chunk, sizeof chunk));
      if (!got) return base::Fail(got.error());
      if (*got == 0) return base::Fail("archive/tar: unexpected EOF");
      buf.append(chunk, *got);
    }
    std::string out = buf.substr(pos, n);
    pos += n;
    return out;
  }
  // Copies n bytes to fd (or discards them when fd < 0), then skips the block padding.
  base::Status copy(int64_t n, int fd) {
    int64_t left = n;
    while (left > 0) {
      const size_t step = static_cast<size_t>(std::min<int64_t>(left, 1 << 20));
      auto data = take(step);
      if (!data) return base::Fail(data.error());
      if (fd >= 0) {
        size_t off = 0;
        while (off < data->size()) {
          const ssize_t w = ::write(fd, data->data() + off, data->size() - off);
          if (w < 0) {
            if (errno == EINTR) continue;
            return base::Fail(base::ErrnoError(errno));
          }
          off += static_cast<size_t>(w);
        }
      }
      left -= static_cast<int64_t>(step);
    }
    const int64_t pad = (512 - n % 512) % 512;
    if (pad > 0)
      if (auto p = take(static_cast<size_t>(pad)); !p) return base::Fail(p.error());
    return base::Ok();
  }
};

std::string cstr(const std::string& block, size_t off, size_t len) {
  std::string s = block.substr(off, len);
  if (auto z = s.find('\0'); z != std::string::npos) s.resize(z);
  return s;
}

base::Result<int64_t> tarNumber(const std::string& block, size_t off, size_t len) {
  if (static_cast<unsigned char>(block[off]) & 0x80) {
    int64_t v = static_cast<unsigned char>(block[off]) & 0x7f;
    for (size_t i = 1; i < len; ++i) {
      if (v > (INT64_MAX >> 8)) return base::Fail("archive/tar: invalid header");
      v = (v << 8) | static_cast<unsigned char>(block[off + i]);
    }
    return v;
  }
  std::string s = cstr(block, off, len);
  int64_t v = 0;
  bool any = false;
  for (char c : s) {
    if (c == ' ') continue;
    if (c < '0' || c > '7') return base::Fail("archive/tar: invalid header");
    if (v > (INT64_MAX >> 3)) return base::Fail("archive/tar: invalid header");
    v = v * 8 + (c - '0');
    any = true;
  }
  return any ? v : 0;
}

base::Result<std::map<std::string, std::string>> parsePax(const std::string& data) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < data.size()) {
    size_t sp = data.find(' ', i);
    if (sp == std::string::npos) return base::Fail("archive/tar: invalid header");
    size_t len = 0;
    for (size_t k = i; k < sp; ++k) {
      if (data[k] < '0' || data[k] > '9') return base::Fail("archive/tar: invalid header");
      len = len * 10 + static_cast<size_t>(data[k] - '0');
      if (len > data.size()) return base::Fail("archive/tar: invalid header");
    }
    if (len == 0 || i + len > data.size() || data[i + len - 1] != '\n')
      return base::Fail("archive/tar: invalid header");
    const std::string rec = data.substr(sp + 1, i + len - 1 - (sp + 1));
    const size_t eq = rec.find('=');
    if (eq == std::string::npos) return base::Fail("archive/tar: invalid header");
    out[rec.substr(0, eq)] = rec.substr(eq + 1);
    i += len;
  }
  return out;
}

// Creates the folders of `rel` below target; refuses a component that is a link or no folder,
// so that no entry is written outside the tree through a link an earlier entry made.
base::Status ensureTreeParents(const std::string& target, const std::string& rel,
                               const std::string& raw, bool include_last) {
  const auto parts = base::Split(rel, "/");
  std::string cur = target;
  const size_t n = include_last ? parts.size() : parts.size() - 1;
  for (size_t i = 0; i < n; ++i) {
    cur = base::filepath::Join(cur, std::string(parts[i]));
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno != ENOENT) return base::Fail(base::PathError("lstat", cur, errno));
      if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
        return base::Fail(base::PathError("mkdir", cur, errno));
      continue;
    }
    if (!S_ISDIR(st.st_mode))
      return base::Fail("archive entry " + base::Quote(raw) + " escapes the tree");
  }
  return base::Ok();
}

}  // namespace

base::Status extractTar(const TarReadFunc& read, const std::string& target) {
  tarStream in{read};
  std::map<std::string, std::string> pax;
  for (;;) {
    auto block = in.take(512);
    if (!block) {
      // A stream that ends without the closing zero blocks ends the archive as well.
      if (in.buf.size() == in.pos && block.error().message() == "archive/tar: unexpected EOF")
        return base::Ok();
      return base::Fail(block.error());
    }
    if (std::all_of(block->begin(), block->end(), [](char c) { return c == 0; })) return base::Ok();
    const char type = (*block)[156];
    auto size = tarNumber(*block, 124, 12);
    if (!size) return base::Fail(size.error());
    if (pax.contains("size")) {
      try {
        size_t used = 0;
        const int64_t v = std::stoll(pax["size"], &used);
        if (used != pax["size"].size() || v < 0) return base::Fail("archive/tar: invalid header");
        *size = v;
      } catch (...) {
        return base::Fail("archive/tar: invalid header");
      }
    }
    if (type == 'g') {
      if (auto st = in.copy(*size, -1); !st) return st;
      continue;
    }
    if (type == 'x') {
      if (*size > (1 << 20)) return base::Fail("archive/tar: pax header too large");
      auto data = in.take(static_cast<size_t>(*size));
      if (!data) return base::Fail(data.error());
      if (const int64_t pad = (512 - *size % 512) % 512; pad > 0)
        if (auto p = in.take(static_cast<size_t>(pad)); !p) return base::Fail(p.error());
      auto recs = parsePax(*data);
      if (!recs) return base::Fail(recs.error());
      pax = std::move(*recs);
      continue;
    }
    std::string name = cstr(*block, 0, 100);
    std::string link = cstr(*block, 157, 100);
    if (block->compare(257, 5, "ustar") == 0) {
      const std::string prefix = cstr(*block, 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    if (auto it = pax.find("path"); it != pax.end()) name = it->second;
    if (auto it = pax.find("linkpath"); it != pax.end()) link = it->second;
    pax.clear();
    auto mode = tarNumber(*block, 100, 8);
    if (!mode) return base::Fail(mode.error());
    const std::string clean = base::filepath::Clean(name);
    if (clean == "." || clean.starts_with("/") || clean == ".." || clean.starts_with("../"))
      return base::Fail("archive entry " + base::Quote(name) + " escapes the tree");
    const std::string path = base::filepath::Join(target, clean);
    switch (type) {
      case '0':
      case '\0': {
        if (auto st = ensureTreeParents(target, clean, name, false); !st) return st;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                              static_cast<mode_t>(*mode & 0777));
        if (fd < 0) return base::Fail(base::PathError("open", path, errno));
        auto st = in.copy(*size, fd);
        ::fchmod(fd, static_cast<mode_t>(*mode & 0777));
        ::close(fd);
        if (!st) return st;
        break;
      }
      case '2': {
        if (auto st = ensureTreeParents(target, clean, name, false); !st) return st;
        if (::symlink(link.c_str(), path.c_str()) != 0)
          return base::Fail(base::PathError("symlink", path, errno));
        if (auto st = in.copy(*size, -1); !st) return st;
        break;
      }
      case '5': {
        if (auto st = ensureTreeParents(target, clean, name, true); !st) return st;
        if (auto st = in.copy(*size, -1); !st) return st;
        break;
      }
      default:
        return base::Fail("archive entry " + base::Quote(name) + " has unsupported type " +
                          base::Quote(std::string(1, type)));
    }
  }
}

base::Result<std::string> pristineGit(const base::Context& ctx, const std::string& dir,
                                      const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.path = "git";
  cmd.args = {"--no-optional-locks", "-C", dir};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto res = base::Run(ctx, cmd);
  if (!res) return base::Fail(res.error());
  if (auto st = res->ExitStatus(); !st) {
    const std::string err(base::TrimSpace(res->err));
    if (!err.empty())
      return base::Fail(base::WrapAs(st.error(), st.error().message() + ": " + err));
    return base::Fail(st.error());
  }
  return res->out;
}

base::Status extractGitArchive(const base::Context& ctx, const std::string& repo,
                               const std::string& commit, const std::string& target) {
  base::Command cmd;
  cmd.path = "git";
  cmd.args = {"--no-optional-locks", "-C", repo, "archive", "--format=tar", commit};
  cmd.stdout_output = base::Output::Pipe();
  auto proc = base::Process::Start(ctx, std::move(cmd));
  if (!proc) return base::Fail(base::Wrap(proc.error(), "git archive"));
  TarReadFunc read = [&](std::span<char> buf) { return proc->ReadStdout(buf); };
  base::Status extracted = extractTar(read, target);
  if (!extracted) {
    char sink[65536];
    for (;;) {
      auto n = proc->ReadStdout(std::span<char>(sink, sizeof sink));
      if (!n || *n == 0) break;
    }
  }
  auto waited = proc->Wait();
  if (!extracted) return extracted;
  if (!waited) return base::Fail(base::Wrap(waited.error(), "git archive"));
  if (auto st = waited->ExitStatus(); !st)
    return base::Fail(base::WrapAs(st.error(), "git archive: " + st.error().message() + ": " +
                                                   std::string(base::TrimSpace(waited->err))));
  return base::Ok();
}

base::Result<std::string> pristineTreeDir(const std::string& workspace) {
  const std::string ws = base::filepath::Clean(workspace);
  if (auto home = paths::TessivaneHomeDir(); home && !base::TrimSpace(*home).empty()) {
    const std::string parent = base::filepath::Dir(ws);
    const std::string canon = canonicalTrustWorkspace(*home);
    if (parent == canon || parent.starts_with(canon + "/")) {
      std::string tmpl =
          base::filepath::Join(parent, "." + base::filepath::Base(ws) + ".baseline-XXXXXX");
      std::vector<char> buf(tmpl.begin(), tmpl.end());
      buf.push_back('\0');
      if (::mkdtemp(buf.data())) return std::string(buf.data());
    }
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = base::filepath::Join(tmp && *tmp ? tmp : "/tmp", "tessivane-baseline-XXXXXX");
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return base::Fail(base::PathError("mkdtemp", tmpl, errno));
  return std::string(buf.data());
}

std::string runSourceInventoryContentDiff(const RunSourceInventory& start,
                                          const RunSourceInventory& other) {
  const auto sigs = [](const RunSourceInventory& inv) {
    std::map<std::string, std::string> m;
    if (inv.Entries)
      for (const auto& e : *inv.Entries) m[e.Path] = e.Kind + ":" + e.SHA256;
    if (inv.Markers)
      for (const auto& mk : *inv.Markers) m[mk.Path] = "marker:" + mk.Reason + ":" + mk.Fingerprint;
    if (inv.Symlinks)
      for (const auto& l : *inv.Symlinks) m[l] += "+alias";
    return m;
  };
  const auto a = sigs(start), b = sigs(other);
  std::set<std::string> differ;
  for (const auto& [p, s] : a) {
    auto it = b.find(p);
    if (it == b.end() ? !s.empty() : it->second != s) differ.insert(p);
  }
  for (const auto& [p, s] : b)
    if (!a.contains(p)) differ.insert(p);
  if (differ.empty()) return "";
  std::vector<std::string> list(differ.begin(), differ.end());
  if (list.size() < 4)
    return std::to_string(list.size()) + " path(s) differ: " + base::Join(list, ", ");
  return std::to_string(list.size()) + " paths differ (first: " +
         base::Join(std::vector<std::string>(list.begin(), list.begin() + 3), ", ") + ")";
}

base::Result<pristineRunStartTree> materializePristineRunStart(
    const base::Context& ctx, const agentloop::ValidateContext* vc) {
  if (!vc || base::TrimSpace(vc->Workdir).empty() || !vc->Blackboard)
    return base::Fail("no workspace to materialize a baseline from");
  const auto* raw = bbFind(vc, std::string(kRunSourceInventoryBlackboardKey));
  if (!raw) return base::Fail("no run-start source inventory to prove a pristine tree against");
  auto start = runSourceInventoryFromBlackboard(*raw, vc->RunID, vc->Workdir);
  if (!start) return base::Fail(base::Wrap(start.error(), "run-start source inventory"));
  auto head = pristineGit(ctx, start->Workdir, {"rev-parse", "--verify", "HEAD^{commit}"});
  if (!head) return base::Fail(base::Wrap(head.error(), "resolve workspace HEAD"));
  const std::string commit(base::TrimSpace(*head));
  const std::string short_commit = commit.substr(0, 12);
  auto dir = pristineTreeDir(start->Workdir);
  if (!dir) return base::Fail(dir.error());
  if (auto st = extractGitArchive(ctx, start->Workdir, commit, *dir); !st) {
    (void)base::RemoveAll(*dir);
    return base::Fail(base::Wrap(st.error(), "extract " + short_commit));
  }
  auto pristine = captureRunSourceInventory(start->RunID, *dir);
  if (!pristine) {
    (void)base::RemoveAll(*dir);
    return base::Fail(base::Wrap(pristine.error(), "inventory the pristine tree"));
  }
  if (auto diff = runSourceInventoryContentDiff(*start, *pristine); !diff.empty()) {
    (void)base::RemoveAll(*dir);
    return base::Fail("commit " + short_commit + " is not the run-start tree: " + diff);
  }
  const std::string d = *dir;
  return pristineRunStartTree{.Dir = d,
                              .Provenance = "pristine run-start tree " + short_commit +
                                            " (verified against the run-start source inventory)",
                              .Cleanup = [d] { (void)base::RemoveAll(d); }};
}

bool suiteOutcomeClean(const testrunner::SuiteOutcome& o) {
  return o.ExitCode == 0 && o.Failed == 0 && base::TrimSpace(o.SuiteError).empty() &&
         base::TrimSpace(o.Err).empty();
}

bool suiteNeverProducedResults(const testrunner::SuiteOutcome& o) {
  return o.Ran && o.ExitCode != 0 && o.Failed == 0 && o.Total == 0 && suiteFailureKeys(o).empty();
}

std::string suiteCrashSignature(const std::vector<std::string>& roots,
                                const testrunner::SuiteOutcome& o) {
  static const RE2 esc(R"(\x1b\[[0-9;?]*[ -/]*[@-~])");
  std::string out = o.Output;
  RE2::GlobalReplace(&out, esc, "");
  for (const auto& root : roots)
    for (const auto& form : suiteCrashRootForms(root)) out = base::ReplaceAll(out, form, "<tree>");
  std::vector<std::string> kept;
  for (auto line : base::Split(out, "\n")) {
    if (base::TrimSpace(line).empty()) continue;
    if (base::TrimSpace(line).starts_with("! Corepack is about to download")) continue;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    kept.emplace_back(line);
  }
  return "sha256:" +
         base::Sha256Hex("exit=" + std::to_string(o.ExitCode) + "\n" + base::Join(kept, "\n"));
}

std::optional<std::string> preExistingSuiteCrash(const agentloop::ValidateContext* vc,
                                                 const testrunner::SuiteOutcome& o) {
  if (!vc || !vc->Blackboard || !suiteNeverProducedResults(o)) return std::nullopt;
  const auto* crash = bbFind(vc, "baseline:suite_crash");
  if (!crash || !crash->is_object()) return std::nullopt;
  auto ec = crash->find("exit_code");
  if (ec == crash->end() || !ec->is_number()) return std::nullopt;
  const int64_t code =
      ec->is_number_float() ? static_cast<int64_t>(ec->get<double>()) : ec->get<int64_t>();
  if (code != o.ExitCode) return std::nullopt;
  auto sig = crash->find("signature");
  if (sig == crash->end() || !sig->is_string() || sig->get<std::string>().empty() ||
      sig->get<std::string>() != suiteCrashSignature({vc->Workdir}, o))
    return std::nullopt;
  std::string command(base::TrimSpace(o.Command));
  if (command.empty()) command = "the detected test suite";
  std::string prov;
  if (const auto* p = bbFind(vc, "baseline:provenance"); p && p->is_string())
    prov = std::string(base::TrimSpace(p->get<std::string>()));
  if (prov.empty()) prov = "the run-start baseline";
  return base::Quote(command) +
         " could not run before this change either \u2014 it failed "
         "identically (exit " +
         std::to_string(o.ExitCode) + ") on " + prov +
         ", so no test result is attributable to this change";
}

void recordTestBaselineOutcome(const BlackboardSetter& set, std::chrono::milliseconds elapsed,
                               const std::string& dir, const testrunner::SuiteOutcome& o) {
  set("baseline:failing_tests", nlohmann::json(suiteFailureKeys(o)));
  set("baseline:failed_count", o.Failed);
  set("baseline:total_tests", o.Total);
  set("baseline:suite_duration_ms", std::max<int64_t>(elapsed.count(), 1));
  if (suiteNeverProducedResults(o))
    set("baseline:suite_crash",
        nlohmann::json{{"exit_code", o.ExitCode},
                       {"signature", suiteCrashSignature({dir}, o)},
                       {"excerpt", clampTestEvidenceLimit(base::TrimSpace(o.Output), 600)}});
}

void unitTestGuardValidator::ensureLazyBaseline(const base::Context& ctx,
                                                const agentloop::ValidateContext* vc,
                                                const SuiteRunner& runner,
                                                const testrunner::SuiteOutcome& current) {
  if (requireGreen || !vc || !vc->Blackboard || !runner || suiteOutcomeClean(current)) return;
  for (const char* k : {"baseline:total_tests", "baseline:suite_crash", "baseline:lazy_attempt"})
    if (bbFind(vc, k)) return;
  auto tree = pristine ? pristine(ctx, vc) : materializePristineRunStart(ctx, vc);
  if (!tree) {
    vc->SetBlackboard("baseline:lazy_attempt", "unavailable: " + tree.error().message());
    return;
  }
  auto [bounded, cancel] = base::Context::WithTimeout(ctx, effectiveSuiteTimeout(vc));
  const auto started = std::chrono::steady_clock::now();
  auto o = runner(bounded, tree->Dir);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  if (!o.Ran) {
    vc->SetBlackboard("baseline:lazy_attempt",
                      "unavailable: the suite did not run on the pristine run-start tree");
  } else if (auto why = baselineSuiteCaptureError(bounded, o); !why.empty()) {
    vc->SetBlackboard("baseline:lazy_attempt", "unavailable: " + why);
  } else {
    recordTestBaselineOutcome(
        [vc](const std::string& k, nlohmann::json v) { vc->SetBlackboard(k, std::move(v)); },
        elapsed, tree->Dir, o);
    vc->SetBlackboard("baseline:provenance", tree->Provenance);
    vc->SetBlackboard("baseline:lazy_attempt", "captured");
  }
  cancel();
  if (tree->Cleanup) tree->Cleanup();
}

}  // namespace tessivane::services
