#include "internal/llm/swarm/tools/browser.h"

#include <algorithm>
#include <vector>

#include "internal/base/http_client.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/llm/swarm/tools/hub.h"

namespace tessivane::llm::swarm::tools {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxPageBytes = 2 << 20;
constexpr size_t kMaxElements = 2000;
constexpr size_t kMaxContentBytes = 16384;

struct Element {
  std::string tag, role, name, text, id, testid, placeholder, href, value, classes;
  bool enabled = true;
};

std::string lower(std::string_view s) {
  return base::ToLower(s);
}

std::string collapse(std::string_view s) {
  return base::Join(base::Fields(s), " ");
}

std::string decodeEntities(std::string s) {
  static const std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&amp;", "&"},   {"&lt;", "<"},  {"&gt;", ">"},
      {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", " "}};
  for (const auto& [from, to] : kEntities) {
    std::string out;
    size_t pos = 0;
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, pos)) {
      out.append(s, pos, at - pos);
      out += to;
      pos = at + from.size();
    }
    out.append(s, pos);
    s = std::move(out);
  }
  return s;
}

// Text with the tags removed.
std::string textOf(std::string_view html) {
  std::string out;
  bool inTag = false;
  for (char c : html) {
    if (c == '<') {
      inTag = true;
      out += ' ';
    } else if (c == '>') {
      inTag = false;
    } else if (!inTag) {
      out += c;
    }
  }
  return collapse(decodeEntities(out));
}

// Attributes of a start tag (the text between the name and ">").
std::map<std::string, std::string> attributes(std::string_view s) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (std::isspace(static_cast<unsigned char>(s[i])) || s[i] == '/')) ++i;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i])) && s[i] != '=' &&
           s[i] != '/')
      ++i;
    if (start == i) {
      ++i;
      continue;
    }
    std::string name = lower(s.substr(start, i - start));
    std::string value;
    if (i < s.size() && s[i] == '=') {
      ++i;
      if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
        const char q = s[i++];
        size_t end = s.find(q, i);
        if (end == std::string_view::npos) end = s.size();
        value = s.substr(i, end - i);
        i = end + 1;
      } else {
        size_t end = i;
        while (end < s.size() && !std::isspace(static_cast<unsigned char>(s[end]))) ++end;
        value = s.substr(i, end - i);
        i = end;
      }
    }
    out.emplace(std::move(name), decodeEntities(value));
  }
  return out;
}

std::string roleFor(const std::string& tag, const std::map<std::string, std::string>& attrs) {
  if (auto it = attrs.find("role"); it != attrs.end()) return lower(it->second);
  if (tag == "a") return "link";
  if (tag == "button") return "button";
  if (tag == "input") {
    const std::string type = attrs.contains("type") ? lower(attrs.at("type")) : "text";
    if (type == "submit" || type == "button") return "button";
    if (type == "checkbox") return "checkbox";
    if (type == "radio") return "radio";
    return "textbox";
  }
  if (tag == "textarea") return "textbox";
  if (tag == "select") return "combobox";
  if (tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6') return "heading";
  if (tag == "p") return "paragraph";
  if (tag == "li") return "listitem";
  if (tag == "label") return "label";
  return "generic";
}

bool interesting(const std::string& tag) {
  static const std::vector<std::string> kTags = {"a",  "button", "input", "textarea", "select",
                                                 "h1", "h2",     "h3",    "h4",       "h5",
                                                 "h6", "p",      "li",    "label"};
  return std::find(kTags.begin(), kTags.end(), tag) != kTags.end();
}

// A single linear pass over the markup; script and style bodies are skipped.
std::pair<std::string, std::vector<Element>> parsePage(std::string_view html) {
  std::string title;
  std::vector<Element> out;
  size_t i = 0;
  while (i < html.size() && out.size() < kMaxElements) {
    size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) break;
    if (html.substr(lt, 4) == "<!--") {
      size_t end = html.find("-->", lt + 4);
      i = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    size_t gt = html.find('>', lt);
    if (gt == std::string_view::npos) break;
    std::string_view inner = html.substr(lt + 1, gt - lt - 1);
    i = gt + 1;
    if (inner.empty() || inner[0] == '/' || inner[0] == '!' || inner[0] == '?') continue;
    size_t nameEnd = 0;
    while (nameEnd < inner.size() && !std::isspace(static_cast<unsigned char>(inner[nameEnd])) &&
           inner[nameEnd] != '/')
      ++nameEnd;
    const std::string tag = lower(inner.substr(0, nameEnd));
    auto attrs = attributes(inner.substr(nameEnd));
    // The element's content runs to the first matching end tag.
    std::string_view content;
    const bool isVoid = tag == "input" || tag == "img" || tag == "br" || tag == "meta" ||
                        tag == "link" || inner.ends_with("/");
    if (!isVoid) {
      const std::string close = "</" + tag;
      size_t end = std::string_view::npos;
      // Content is looked for within a bounded window, so the pass stays linear.
      const size_t limit = std::min(html.size(), i + kMaxContentBytes);
      for (size_t p = html.find('<', i); p != std::string_view::npos && p < limit;
           p = html.find('<', p + 1))
        if (p + close.size() <= html.size() && lower(html.substr(p, close.size())) == close) {
          end = p;
          break;
        }
      content = html.substr(i, (end == std::string_view::npos ? limit : end) - i);
      if (tag == "script" || tag == "style") {
        i = end == std::string_view::npos ? limit : end;
        continue;
      }
    }
    if (tag == "title" && title.empty()) title = textOf(content);
    const bool named = attrs.contains("id") || attrs.contains("data-testid");
    if (!interesting(tag) && !named) continue;
    Element e;
    e.tag = tag;
    e.role = roleFor(tag, attrs);
    e.text = textOf(content);
    auto attr = [&](const char* k) {
      auto it = attrs.find(k);
      return it == attrs.end() ? std::string() : it->second;
    };
    e.id = attr("id");
    e.testid = attr("data-testid");
    e.placeholder = attr("placeholder");
    e.href = attr("href");
    e.value = attr("value");
    e.classes = attr("class");
    e.enabled = !attrs.contains("disabled");
    e.name = attr("aria-label");
    if (e.name.empty()) e.name = e.text;
    if (e.name.empty()) e.name = e.placeholder;
    if (e.name.empty()) e.name = e.value;
    if (e.name.empty()) e.name = attr("title");
    out.push_back(std::move(e));
  }
  return {title, out};
}

base::OrderedJson elementJSON(const Element& e, size_t index) {
  return base::Obj()
      .Field("index", index)
      .Field("role", e.role)
      .Field("name", e.name)
      .FieldOmitEmpty("id", e.id)
      .FieldOmitEmpty("testid", e.testid)
      .FieldOmitEmpty("placeholder", e.placeholder)
      .FieldOmitEmpty("href", e.href)
      .Field("enabled", e.enabled)
      .Build();
}

std::string originOf(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t slash = url.find('/', scheme + 3);
  return slash == std::string::npos ? url : url.substr(0, slash);
}

std::string resolveURL(const std::string& base, const std::string& href) {
  if (href.find("://") != std::string::npos || href.starts_with("data:")) return href;
  if (href.starts_with("/")) return originOf(base) + href;
  std::string dir = base;
  if (const size_t q = dir.find_first_of("?#"); q != std::string::npos) dir.resize(q);
  if (const size_t slash = dir.rfind('/');
      slash != std::string::npos && slash > dir.find("://") + 2)
    dir.resize(slash);
  return dir + "/" + href;
}

class HttpBrowserSession : public BrowserSession {
 public:
  base::Result<std::string> Navigate(const base::Context& ctx, std::string_view url) override {
    std::lock_guard lk(mu_);
    base::HttpRequest req;
    req.url = std::string(url);
    req.timeout = 30s;
    req.max_response_bytes = kMaxPageBytes;
    auto resp = client_.Do(ctx, req);
    if (!resp) return std::unexpected(base::Wrap(resp.error(), "browser: navigate"));
    url_ = std::string(url);
    auto [title, elements] = parsePage(resp->body);
    title_ = title;
    elements_ = std::move(elements);
    typed_.clear();
    base::OrderedJson out = base::Obj()
                                .Field("url", std::string(url))
                                .Field("finalUrl", url_)
                                .Field("title", title_)
                                .Field("status", resp->status)
                                .Build();
    return detail::marshal(out);
  }

  base::Result<std::string> Snapshot(const base::Context&) override {
    std::lock_guard lk(mu_);
    base::OrderedJson list = base::OrderedJson::array();
    for (size_t i = 0; i < elements_.size() && i < 300; ++i)
      list.push_back(elementJSON(elements_[i], i));
    base::OrderedJson out = base::Obj()
                                .Field("url", url_)
                                .Field("title", title_)
                                .Field("count", list.size())
                                .Field("elements", list)
                                .Build();
    return detail::marshal(out);
  }

  base::Result<std::string> Find(const base::Context&, std::string_view query) override {
    std::lock_guard lk(mu_);
    auto found = match(query);
    if (!found) return std::unexpected(found.error());
    base::OrderedJson list = base::OrderedJson::array();
    for (size_t k = 0; k < found->size() && k < 10; ++k)
      list.push_back(elementJSON(elements_[(*found)[k]], (*found)[k]));
    base::OrderedJson out =
        base::Obj().Field("count", found->size()).Field("matches", list).Build();
    return detail::marshal(out);
  }

  base::Result<std::string> Click(const base::Context& ctx, std::string_view query) override {
    std::unique_lock lk(mu_);
    auto found = match(query);
    if (!found) return std::unexpected(found.error());
    if (found->empty()) return base::Fail("browser: no element matches " + std::string(query));
    const Element e = elements_[found->front()];
    if (!e.enabled) return base::Fail("browser: element " + base::Quote(e.name) + " is disabled");
    base::OrderedJson clicked = elementJSON(e, found->front());
    if (e.role == "link" && !e.href.empty() && !e.href.starts_with("#")) {
      const std::string target = resolveURL(url_, e.href);
      lk.unlock();
      auto nav = Navigate(ctx, target);
      if (!nav) return std::unexpected(nav.error());
      lk.lock();
    }
    base::OrderedJson out =
        base::Obj().Field("clicked", clicked).Field("url", url_).Field("title", title_).Build();
    return detail::marshal(out);
  }

  base::Result<std::string> Type(const base::Context&, std::string_view query,
                                 std::string_view value, bool clear_first) override {
    std::lock_guard lk(mu_);
    auto found = match(query);
    if (!found) return std::unexpected(found.error());
    if (found->empty()) return base::Fail("browser: no element matches " + std::string(query));
    const size_t idx = found->front();
    std::string& v = typed_[idx];
    if (clear_first) v.clear();
    v += value;
    base::OrderedJson out = base::Obj()
                                .Field("typed", std::string(value))
                                .Field("value", v)
                                .Field("element", elementJSON(elements_[idx], idx))
                                .Build();
    return detail::marshal(out);
  }

  base::Result<std::string> Read(const base::Context&, std::string_view query) override {
    std::lock_guard lk(mu_);
    auto found = match(query);
    if (!found) return std::unexpected(found.error());
    if (found->empty()) return base::Fail("browser: no element matches " + std::string(query));
    const size_t idx = found->front();
    const Element& e = elements_[idx];
    const std::string value = typed_.contains(idx) ? typed_[idx] : e.value;
    base::OrderedJson out = base::Obj()
                                .Field("text", e.text)
                                .Field("value", value)
                                .Field("element", elementJSON(e, idx))
                                .Build();
    return detail::marshal(out);
  }

  base::Result<std::string> Screenshot(const base::Context&) override {
    // A 1x1 white PNG: this session renders nothing.
    static const unsigned char kPNG[] = {
        0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
        0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00,
        0x00, 0x90, 0x77, 0x53, 0xDE, 0x00, 0x00, 0x00, 0x0C, 0x49, 0x44, 0x41, 0x54, 0x08,
        0xD7, 0x63, 0xF8, 0xFF, 0xFF, 0x3F, 0x00, 0x05, 0xFE, 0x02, 0xFE, 0xDC, 0xCC, 0x59,
        0xE7, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
    return std::string(reinterpret_cast<const char*>(kPNG), sizeof kPNG);
  }

  std::string CurrentURL() const override {
    std::lock_guard lk(mu_);
    return url_;
  }

 private:
  // Indexes of the matching elements, best first.
  base::Result<std::vector<size_t>> match(std::string_view query) const {
    base::Json q = detail::parseOrDiscard(query);
    if (q.is_discarded()) return base::Fail("browser: invalid element query");
    std::vector<std::pair<int, size_t>> scored;
    for (size_t i = 0; i < elements_.size(); ++i) {
      const Element& e = elements_[i];
      int score = 0;
      if (q.is_string()) {
        const std::string want = lower(base::TrimSpace(q.get<std::string>()));
        if (want.empty()) continue;
        for (const std::string* f : {&e.name, &e.text, &e.id, &e.testid}) {
          const std::string v = lower(*f);
          if (v == want)
            score = std::max(score, 3);
          else if (v.find(want) != std::string::npos)
            score = std::max(score, 1);
        }
        if (score == 0) continue;
        if (e.role == "button" || e.role == "link" || e.role == "textbox") ++score;
      } else if (q.is_object()) {
        const bool exact = q.value("exact", false);
        auto text = [&](const char* k) {
          auto it = q.find(k);
          return it != q.end() && it->is_string() ? lower(base::TrimSpace(it->get<std::string>()))
                                                  : std::string();
        };
        auto fits = [&](const std::string& have, const std::string& want) {
          const std::string h = lower(have);
          return exact ? h == want : h.find(want) != std::string::npos;
        };
        bool ok = true;
        if (auto r = text("role"); !r.empty()) ok = ok && lower(e.role) == r;
        if (auto t = text("text"); !t.empty()) ok = ok && (fits(e.name, t) || fits(e.text, t));
        if (auto t = text("query"); !t.empty()) ok = ok && (fits(e.name, t) || fits(e.id, t));
        if (auto id = text("id"); !id.empty()) ok = ok && lower(e.id) == id;
        if (auto t = text("testid"); !t.empty()) ok = ok && lower(e.testid) == t;
        if (auto p = text("placeholder"); !p.empty()) ok = ok && fits(e.placeholder, p);
        if (auto css = text("css"); !css.empty()) {
          if (css.starts_with("#"))
            ok = ok && lower(e.id) == css.substr(1);
          else if (css.starts_with("."))
            ok = ok && (" " + lower(e.classes) + " ").find(" " + css.substr(1) + " ") !=
                           std::string::npos;
          else
            ok = ok && e.tag == css;
        }
        if (!ok) continue;
        score = 1;
      } else {
        return base::Fail("browser: invalid element query");
      }
      scored.emplace_back(score, i);
    }
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<size_t> out;
    for (auto& [s, i] : scored) out.push_back(i);
    return out;
  }

  mutable std::mutex mu_;
  base::HttpClient client_;
  std::string url_;
  std::string title_;
  std::vector<Element> elements_;
  std::map<size_t, std::string> typed_;
};

}  // namespace

std::shared_ptr<BrowserSession> NewHttpBrowserSession() {
  return std::make_shared<HttpBrowserSession>();
}

base::Status CheckBrowserURL(std::string_view url) {
  const std::string u(base::TrimSpace(url));
  if (u.empty()) return base::Fail("browser: url required");
  const std::string l = lower(u);
  if (!l.starts_with("http://") && !l.starts_with("https://") && !l.starts_with("data:"))
    return base::Fail("browser: only http(s)/data: urls supported, got " + base::Quote(url));
  return {};
}

base::Result<std::shared_ptr<BrowserSession>> BrowserManager::Session(const base::Context& ctx,
                                                                      const std::string& key) {
  std::shared_ptr<BrowserSession> stale;
  BrowserSessionFactory factory;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(key);
    if (it != sessions_.end()) {
      if (it->second->Healthy()) return it->second;
      stale = it->second;
      sessions_.erase(it);
    }
    factory = factory_;
  }
  std::shared_ptr<BrowserSession> s;
  if (factory) {
    auto made = factory(ctx);
    if (!made) return std::unexpected(made.error());
    s = *made;
  } else {
    s = NewHttpBrowserSession();
  }
  if (stale && !stale->CurrentURL().empty()) (void)s->Navigate(ctx, stale->CurrentURL());
  std::lock_guard lk(mu_);
  auto [it, inserted] = sessions_.emplace(key, s);
  return it->second;
}

std::shared_ptr<BrowserSession> BrowserManager::Existing(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(key);
  return it == sessions_.end() ? nullptr : it->second;
}

void BrowserManager::Close(const std::string& key) {
  std::lock_guard lk(mu_);
  sessions_.erase(key);
}

void BrowserManager::SetFactory(BrowserSessionFactory factory) {
  std::lock_guard lk(mu_);
  factory_ = std::move(factory);
}

BrowserManager& Browsers() {
  static BrowserManager* m = new BrowserManager();
  return *m;
}

}  // namespace tessivane::llm::swarm::tools
