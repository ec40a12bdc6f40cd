#include <map>

#include "internal/llm/internal.h"

namespace tessivane::llm {
namespace detail {

const std::vector<std::string_view> kReasoningTags = {"think",    "thinking",   "thought",
                                                      "thoughts", "reason",     "reasoning",
                                                      "analysis", "reflection", "scratchpad"};

namespace {
const std::map<std::string, ThinkingProfile, std::less<>>& profiles() {
  static const std::map<std::string, ThinkingProfile, std::less<>> table = {
      {"universal-find", {ThinkingOn, "low", 512}}, {"chat", {ThinkingOn, "medium", 2048}},
      {"judge", {ThinkingOn, "low", 768}},          {"review", {ThinkingOn, "medium", 2048}},
      {"changes-review", {ThinkingOn, "low", 512}}, {"coder", {ThinkingOn, "medium", 4096}},
      {"architect", {ThinkingOn, "high", 8192}},    {"protocol", {ThinkingOff, "", 0}},
  };
  return table;
}

char lowerASCII(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Case-insensitive (ASCII) search of `needle` (already lower case) in `text` from `from`.
size_t findFold(std::string_view text, std::string_view needle, size_t from) {
  if (needle.size() > text.size()) return std::string_view::npos;
  for (size_t i = from; i + needle.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && lowerASCII(text[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

bool isTagBlank(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

void appendThought(std::vector<std::string>& parts, std::string_view t) {
  t = TrimSpace(t);
  if (!t.empty()) parts.emplace_back(t);
}
}  // namespace

std::optional<ThinkingProfile> thinkingProfileFor(std::string_view task) {
  auto it = profiles().find(task);
  if (it == profiles().end()) return std::nullopt;
  return it->second;
}

ThinkingProfile resolveThinkingProfile(ThinkingMode mode, std::string_view task, int budget) {
  ThinkingProfile p;
  switch (mode) {
    case ThinkingOff:
      p = {ThinkingOff, "", 0};
      break;
    case ThinkingOn:
      p = {ThinkingOn, "medium", 0};
      break;
    case ThinkingLow:
      p = {ThinkingLow, "low", 0};
      break;
    default:
      p = {ThinkingDefault, "", 0};
      break;
  }
  if (!task.empty()) {
    if (auto prof = thinkingProfileFor(task)) p = *prof;
  }
  if (budget >= 1) p.Budget = budget;
  return p;
}

void applyThinkingProfile(wireChatBody& body, std::string_view kindIn, ThinkingMode mode,
                          std::string_view effortIn, int budget) {
  if (mode == ThinkingDefault && effortIn.empty() && budget == 0) return;
  std::string effort(effortIn);
  if (effort.empty()) effort = mode == ThinkingLow ? "low" : "medium";
  bool on = mode != ThinkingOff;
  if (!on) budget = 0;
  std::string kind = ToLower(TrimSpace(kindIn));
  if (kind == "openai") {
    body.ReasoningEffort = on ? effort : "low";
  } else if (kind == "ollama" || kind == "ollama_cloud") {
    body.ReasoningEffort = on ? effort : "none";
  } else if (kind == "anthropic") {
    if (mode == ThinkingOff || mode == ThinkingLow) return;
    ojson t;
    t["type"] = "enabled";
    t["budget_tokens"] = budget < 1 ? 4096 : budget;
    body.Thinking = std::move(t);
  } else if (kind == "openrouter") {
    ojson r;
    if (on) {
      r["effort"] = effort;
      if (budget >= 1) r["max_tokens"] = budget;
    } else {
      r["enabled"] = false;
    }
    body.Reasoning = std::move(r);
  } else {
    if (!body.ChatTemplateKwargs || !body.ChatTemplateKwargs->is_object())
      body.ChatTemplateKwargs = nlohmann::json::object();
    (*body.ChatTemplateKwargs)["enable_thinking"] = on;
    body.ReasoningEffort = on ? effort : "low";
    body.ThinkingTokenBudget = budget;
  }
}

std::pair<int, int> openTag(std::string_view text, std::string_view name) {
  std::string needle = "<" + ToLower(name);
  size_t from = 0;
  for (;;) {
    size_t i = findFold(text, needle, from);
    if (i == std::string_view::npos) return {-1, -1};
    size_t after = i + needle.size();
    if (after >= text.size()) return {-1, -1};
    char c = text[after];
    if (isTagBlank(c) || c == '/' || c == '>') {
      size_t gt = text.find('>', i);
      return {static_cast<int>(i), gt == std::string_view::npos ? -1 : static_cast<int>(gt + 1)};
    }
    from = after;
  }
}

std::pair<int, int> closeTag(std::string_view text, std::string_view name) {
  std::string needle = "</" + ToLower(name);
  size_t from = 0;
  for (;;) {
    size_t i = findFold(text, needle, from);
    if (i == std::string_view::npos) return {-1, -1};
    size_t j = i + needle.size();
    while (j < text.size() && isTagBlank(text[j])) ++j;
    if (j < text.size() && text[j] == '>') return {static_cast<int>(i), static_cast<int>(j + 1)};
    from = i + needle.size();
  }
}

// One pass over the text: at each "<", the nine names are tried in list order, so the earliest
// tag wins and on equal positions the earlier name does (the same answer as trying openTag and
// closeTag per name and taking the smallest start).
namespace {
bool nameAt(std::string_view text, size_t pos, std::string_view name) {
  if (pos + name.size() > text.size()) return false;
  for (size_t k = 0; k < name.size(); ++k)
    if (lowerASCII(text[pos + k]) != name[k]) return false;
  return true;
}
}  // namespace

// The name of the reasoning tag that opens at `pos` (a "<"), the earlier name on ties; empty when
// none does.
std::string_view openTagNameAt(std::string_view text, size_t pos) {
  for (auto name : kReasoningTags) {
    if (!nameAt(text, pos + 1, name)) continue;
    size_t after = pos + 1 + name.size();
    if (after >= text.size()) continue;
    char c = text[after];
    if (isTagBlank(c) || c == '/' || c == '>') return name;
  }
  return {};
}

TagMatch earliestOpenTag(std::string_view text) {
  for (size_t i = text.find('<'); i != std::string_view::npos; i = text.find('<', i + 1)) {
    for (auto name : kReasoningTags) {
      if (!nameAt(text, i + 1, name)) continue;
      size_t after = i + 1 + name.size();
      if (after >= text.size()) continue;
      char c = text[after];
      if (!(isTagBlank(c) || c == '/' || c == '>')) continue;
      size_t gt = text.find('>', i);
      return {static_cast<int>(i), gt == std::string_view::npos ? -1 : static_cast<int>(gt + 1)};
    }
  }
  return {};
}

TagMatch earliestCloseTag(std::string_view text) {
  for (size_t i = text.find("</"); i != std::string_view::npos; i = text.find("</", i + 1)) {
    for (auto name : kReasoningTags) {
      if (!nameAt(text, i + 2, name)) continue;
      size_t j = i + 2 + name.size();
      while (j < text.size() && isTagBlank(text[j])) ++j;
      if (j < text.size() && text[j] == '>') return {static_cast<int>(i), static_cast<int>(j + 1)};
    }
  }
  return {};
}

std::pair<std::string, std::string> resolveMessageParts(
    const std::optional<std::string>& content, const std::optional<std::string>& reasoning) {
  auto [inlineThinking, answer] = SplitThinking(content.value_or(""));
  std::string ans(TrimSpace(answer));
  std::string thinking;
  std::string picked(TrimSpace(reasoning.value_or("")));
  thinking = !picked.empty() ? picked : inlineThinking;
  if (ans.empty() && !thinking.empty()) return {thinking, ""};
  return {ans, thinking};
}

std::optional<std::string> pickReasoning(const std::optional<std::string>& reasoningContent,
                                         const std::optional<std::string>& reasoning) {
  bool rcOK = reasoningContent && !TrimSpace(*reasoningContent).empty();
  bool rOK = reasoning && !TrimSpace(*reasoning).empty();
  if (rcOK || !rOK) return reasoningContent;
  return reasoning;
}

// ---- streaming of inline reasoning blocks ----

namespace {
// Whether `r` starts with `name` (lower case) or is the start of it, ignoring ASCII case.
bool foldPrefixOf(std::string_view r, std::string_view name) {
  size_t n = std::min(r.size(), name.size());
  for (size_t k = 0; k < n; ++k)
    if (lowerASCII(r[k]) != name[k]) return false;
  return true;
}
bool allTagBlanks(std::string_view s) {
  for (char c : s)
    if (!isTagBlank(c)) return false;
  return true;
}
// Whether `hold` is a closing reasoning tag whose name is complete and only its ">" (after any
// blanks) is missing.
bool closingNameComplete(std::string_view hold) {
  if (!hold.starts_with("</")) return false;
  std::string_view r = hold.substr(2);
  for (auto name : kReasoningTags)
    if (r.size() >= name.size() && foldPrefixOf(r, name) && allTagBlanks(r.substr(name.size())))
      return true;
  return false;
}
}  // namespace

// Text from a "<" with no ">" after it can still become a reasoning tag while it is "<", "</",
// the start of a name, a whole name, an opening name followed by a blank or "/" (the rest of
// the tag to come), or a closing name followed only by blanks. `form` narrows this to the tags
// that matter: opening tags outside a block, closing tags inside one.
bool couldBeReasoningTagPrefix(std::string_view text, TagForm form) {
  std::string_view r = text;
  if (r.starts_with('<')) r.remove_prefix(1);
  bool closing = false;
  if (r.starts_with('/')) {
    closing = true;
    r.remove_prefix(1);
  }
  if (closing && form == TagForm::opening) return false;
  if (!closing && form == TagForm::closing) return r.empty();  // "<" may still become "</"
  if (r.empty()) return true;
  for (auto name : kReasoningTags) {
    if (!foldPrefixOf(r, name)) continue;
    if (r.size() <= name.size()) return true;
    std::string_view rest = r.substr(name.size());
    if (closing ? allTagBlanks(rest) : (isTagBlank(rest[0]) || rest[0] == '/')) return true;
  }
  return false;
}

std::pair<std::string_view, std::string_view> splitEmittable(std::string_view text, TagForm form) {
  size_t lt = text.rfind('<');
  if (lt != std::string_view::npos && text.find('>', lt) == std::string_view::npos &&
      couldBeReasoningTagPrefix(text.substr(lt), form))
    return {text.substr(0, lt), text.substr(lt)};
  return {text, {}};
}

void inlineThinkStreamer::feed(std::string_view piece) {
  // Pieces that cannot change what the held text waits for are only appended, so a long tag
  // in the making costs nothing per piece.
  if ((wait_ == waitFor::openEnd && piece.find('>') == std::string_view::npos) ||
      (wait_ == waitFor::closeEnd && allTagBlanks(piece))) {
    buf_.append(piece);
    return;
  }
  buf_.append(piece);
  process(false);
}

void inlineThinkStreamer::emitThinking(std::string_view piece) {
  if (piece.empty()) return;
  thinking_.append(piece);
  if (onThinking_) onThinking_(piece);
}

void inlineThinkStreamer::emitContent(std::string_view piece) {
  if (piece.empty()) return;
  answer_.append(piece);
  if (onContent_) onContent_(piece);
}

void inlineThinkStreamer::process(bool final) {
  // The buffer is consumed up to `done` and cut once at the end, so a piece holding many tags
  // is handled in one pass.
  size_t done = 0;
  wait_ = waitFor::nothing;
  for (;;) {
    std::string_view b = std::string_view(buf_).substr(done);
    if (inside_) {
      TagMatch m = earliestCloseTag(b);
      if (m.start < 0) {
        if (final) {
          emitThinking(b);
          done = buf_.size();
        } else {
          auto [emit, hold] = splitEmittable(b, TagForm::closing);
          emitThinking(emit);
          done += emit.size();
          if (closingNameComplete(hold)) wait_ = waitFor::closeEnd;
        }
        break;
      }
      emitThinking(b.substr(0, static_cast<size_t>(m.start)));
      done += static_cast<size_t>(m.end);
      inside_ = false;
      continue;
    }
    TagMatch m = earliestOpenTag(b);
    if (m.start < 0) {
      if (final) {
        emitContent(b);
        done = buf_.size();
      } else {
        auto [emit, hold] = splitEmittable(b, TagForm::opening);
        emitContent(emit);
        done += emit.size();
      }
      break;
    }
    emitContent(b.substr(0, static_cast<size_t>(m.start)));
    if (m.end < 0) {
      if (final) {
        emitThinking(b.substr(static_cast<size_t>(m.start)));
        done = buf_.size();
      } else {
        done += static_cast<size_t>(m.start);
        wait_ = waitFor::openEnd;
      }
      break;
    }
    done += static_cast<size_t>(m.end);
    inside_ = true;
  }
  buf_.erase(0, done);
}

std::optional<std::string> wireChatChunk::reasoningDelta() const {
  if (Delta.ReasoningContent) return Delta.ReasoningContent;
  if (Delta.Reasoning) return Delta.Reasoning;
  if (Delta.Thinking) return Delta.Thinking;
  return std::nullopt;
}

namespace {
// Reads a stream chunk with the SAX interface: only the fields the accumulator needs are kept, so
// no document tree is built for each event.
class chunkReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit chunkReader(wireChatChunk& c) : c_(c) {}
  bool failed = false;

  bool null() override { return scalar(kNull, {}, 0); }
  bool boolean(bool) override { return scalar(kOther, {}, 0); }
  bool number_integer(number_integer_t v) override {
    return scalar(kInt, {}, static_cast<int64_t>(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    return scalar(kInt, {}, static_cast<int64_t>(v));
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(kOther, {}, 0); }
  bool string(string_t& v) override { return scalar(kString, v, 0); }
  bool binary(binary_t&) override { return scalar(kOther, {}, 0); }
  bool start_object(std::size_t) override { return open(false); }
  bool key(string_t& k) override {
    frames_.back().key = k;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    failed = true;
    return false;
  }

 private:
  enum kind { kNull, kString, kInt, kOther, kObject, kArray };
  struct frame {
    bool array = false;
    int idx = -1;
    std::string key;
  };
  // Where the next value sits, relative to the root: the segments of the open frames.
  void advance() {
    if (!frames_.empty() && frames_.back().array) frames_.back().idx++;
  }
  bool is(size_t i, std::string_view key) const {
    return !frames_[i].array && frames_[i].key == key;
  }
  bool at(size_t i, int idx) const { return frames_[i].array && frames_[i].idx == idx; }
  // Path checks for the value being delivered (the open frames are its ancestors).
  bool inChoice0() const { return frames_.size() >= 2 && is(0, "choices") && at(1, 0); }
  bool inDelta() const { return frames_.size() >= 3 && inChoice0() && is(2, "delta"); }

  bool fail() {
    failed = true;
    return false;
  }

  bool open(bool array) {
    advance();
    if (!handleContainer(array ? kArray : kObject)) return fail();
    frames_.push_back(frame{array, -1, {}});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }

  bool handleContainer(kind k) {
    size_t d = frames_.size();
    if (d == 0) return k == kObject;
    if (d == 1 && is(0, "choices")) return k == kArray;
    if (d == 1 && is(0, "usage")) {
      if (k != kObject) return false;
      c_.Usage = wireUsage{};
      return true;
    }
    if (d == 2 && is(0, "choices") && at(1, 0)) {
      if (k != kObject) return false;
      c_.HasChoice = true;
      return true;
    }
    if (d == 2 && is(0, "usage") && is(1, "prompt_tokens_details")) return true;
    if (d == 4 && inDelta() && is(3, "tool_calls")) return true;
    if (d == 5 && inDelta() && is(3, "tool_calls") && frames_[4].array) {
      if (k == kObject) c_.Delta.ToolCalls.emplace_back();
      return true;
    }
    return true;
  }

  bool str(kind k, const std::string& v, std::optional<std::string>& dst) {
    if (k == kNull) return true;
    if (k != kString) return false;
    dst = v;
    return true;
  }
  bool plain(kind k, const std::string& v, std::string& dst) {
    if (k == kNull) return true;
    if (k != kString) return false;
    dst = v;
    return true;
  }

  bool scalar(kind k, const std::string& v, int64_t n) {
    advance();
    size_t d = frames_.size();
    if (d == 0) return fail();
    bool ok = true;
    if (d == 1 && (is(0, "choices") || is(0, "usage")) && k != kNull)
      ok = false;
    else if (d == 2 && is(0, "usage")) {
      if (c_.Usage && k == kInt) {
        if (is(1, "prompt_tokens"))
          c_.Usage->PromptTokens = static_cast<int>(n);
        else if (is(1, "completion_tokens"))
          c_.Usage->CompletionTokens = static_cast<int>(n);
        else if (is(1, "total_tokens"))
          c_.Usage->TotalTokens = static_cast<int>(n);
      }
    } else if (d == 3 && is(0, "usage") && is(1, "prompt_tokens_details") &&
               is(2, "cached_tokens")) {
      if (c_.Usage && k == kInt) c_.Usage->CachedTokens = static_cast<int>(n);
    } else if (d == 2 && is(0, "choices") && frames_[1].array) {
      if (k != kNull)
        ok = false;  // a choice that is not an object
      else if (at(1, 0))
        c_.HasChoice = true;
    } else if (d == 3 && inChoice0() && is(2, "finish_reason")) {
      ok = plain(k, v, c_.FinishReason);
    } else if (d == 4 && inDelta()) {
      if (is(3, "content"))
        ok = str(k, v, c_.Delta.Content);
      else if (is(3, "reasoning_content"))
        ok = str(k, v, c_.Delta.ReasoningContent);
      else if (is(3, "reasoning"))
        ok = str(k, v, c_.Delta.Reasoning);
      else if (is(3, "thinking"))
        ok = str(k, v, c_.Delta.Thinking);
    } else if (d >= 6 && inDelta() && is(3, "tool_calls") && frames_[4].array &&
               !c_.Delta.ToolCalls.empty()) {
      auto& f = c_.Delta.ToolCalls.back();
      if (d == 6) {
        if (is(5, "index")) {
          if (k == kInt) f.Index = static_cast<int>(n);
        } else if (is(5, "id"))
          ok = plain(k, v, f.ID);
        else if (is(5, "type"))
          ok = plain(k, v, f.Type);
      } else if (d == 7 && is(5, "function")) {
        if (is(6, "name"))
          ok = plain(k, v, f.Name);
        else if (is(6, "arguments"))
          ok = plain(k, v, f.Arguments);
      }
    }
    return ok ? true : fail();
  }

  wireChatChunk& c_;
  std::vector<frame> frames_;
};
}  // namespace

base::Result<wireChatChunk> DecodeChunk(std::string_view payload) {
  wireChatChunk c;
  chunkReader reader(c);
  bool ok = nlohmann::json::sax_parse(payload.begin(), payload.end(), &reader,
                                      nlohmann::json::input_format_t::json, true);
  if (!ok || reader.failed) return base::Fail("chunk does not decode");
  return c;
}

void streamAccumulator::add(const wireChatChunk& c) {
  if (c.Usage) {
    usage_.PromptTokens = c.Usage->PromptTokens;
    usage_.CompletionTokens = c.Usage->CompletionTokens;
    usage_.TotalTokens = c.Usage->TotalTokens;
    usage_.CachedTokens = c.Usage->cached();
  }
  if (!c.HasChoice) return;
  if (auto r = c.reasoningDelta(); r && !r->empty()) {
    held_ += 2 * r->size();  // kept as reasoning and as emitted thinking
    reasoning_ += *r;
    streamer_->emitThinkingDirect(*r);
  }
  if (c.Delta.Content && !c.Delta.Content->empty()) {
    held_ += c.Delta.Content->size();
    streamer_->feed(*c.Delta.Content);
  }
  for (const auto& f : c.Delta.ToolCalls) addToolCall(f);
  if (!c.FinishReason.empty()) finish_ = c.FinishReason;
}

void streamAccumulator::addToolCall(const wireChunkDelta::ToolCallFragment& f) {
  held_ += f.ID.size() + f.Type.size() + f.Name.size() + f.Arguments.size();
  auto it = calls_.find(f.Index);
  if (it == calls_.end()) {
    held_ += 128;  // the call's own record
    wireToolCall call;
    call.Type = "function";
    it = calls_.emplace(f.Index, std::move(call)).first;
    order_.push_back(f.Index);
  }
  auto& call = it->second;
  if (!f.ID.empty()) call.ID = f.ID;
  if (!f.Type.empty()) call.Type = f.Type;
  if (!f.Name.empty()) call.Function.Name = f.Name;
  if (!f.Arguments.empty()) call.Function.Arguments += f.Arguments;
}

wireChatResp streamAccumulator::result() {
  streamer_->flush();
  std::string answer(TrimSpace(streamer_->answer()));
  std::string reasoning(TrimSpace(reasoning_));
  if (reasoning.empty()) reasoning = std::string(TrimSpace(streamer_->thinking()));
  wireChoice ch;
  ch.Message.Role = "assistant";
  if (!answer.empty()) ch.Message.Content = answer;
  if (!reasoning.empty()) ch.Message.ReasoningContent = reasoning;
  for (int ix : order_) {
    wireToolCall call = calls_[ix];
    if (call.ID.empty()) call.ID = "call_" + std::to_string(ix);
    if (TrimSpace(call.Function.Arguments).empty()) call.Function.Arguments = "{}";
    ch.Message.ToolCalls.push_back(std::move(call));
  }
  ch.FinishReason = !finish_.empty() ? finish_ : (!order_.empty() ? "tool_calls" : "stop");
  wireChatResp r;
  r.Choices.push_back(std::move(ch));
  r.Usage = usage_;
  if (usage_.cached() <= 0) r.Usage.CachedTokens.reset();
  return r;
}

}  // namespace detail

std::pair<std::string, std::string> SplitThinking(std::string_view textIn) {
  using namespace detail;
  // The text is held as `out` + `rest`: a removed block moves `rest` on past it and the text
  // before it joins `out`, so a reply with many blocks splits in linear time. No tag starts in
  // `out` except possibly in its last few bytes, where the text that follows a removed block can
  // complete one.
  constexpr size_t kCarry = 12;  // longer than "<" + the longest name + the character after it
  std::string out;
  std::string_view rest = textIn;
  std::vector<std::string> parts;
  for (;;) {
    size_t carry = std::min(out.size(), kCarry);
    std::string win = out.substr(out.size() - carry);
    win.append(rest.substr(0, std::min(rest.size(), kCarry)));
    std::string_view name;
    size_t startInOut = std::string::npos;  // the tag starts in `out` (at this position) ...
    size_t startInRest = 0;                 // ... or in `rest`
    size_t endInRest = std::string::npos;   // position after its ">" (always in `rest`)
    for (size_t i = 0; i < carry && name.empty(); ++i) {
      if (win[i] != '<') continue;
      name = openTagNameAt(win, i);
      if (!name.empty()) startInOut = out.size() - carry + i;
    }
    if (!name.empty()) {
      if (size_t gt = rest.find('>'); gt != std::string_view::npos) endInRest = gt + 1;
    } else {
      TagMatch m = earliestOpenTag(rest);
      if (m.start < 0) break;
      startInRest = static_cast<size_t>(m.start);
      name = openTagNameAt(rest, startInRest);
      if (m.end >= 0) endInRest = static_cast<size_t>(m.end);
    }
    // The text is cut where the tag starts.
    auto cut = [&] {
      if (startInOut != std::string::npos)
        out.resize(startInOut);
      else
        out.append(rest.substr(0, startInRest));
    };
    if (endInRest == std::string::npos) {
      std::string part = startInOut != std::string::npos
                             ? out.substr(startInOut) + std::string(rest)
                             : std::string(rest.substr(startInRest));
      appendThought(parts, part);
      cut();
      rest = {};
      continue;
    }
    std::string_view after = rest.substr(endInRest);
    auto [cs, ce] = closeTag(after, name);
    if (cs < 0) {
      appendThought(parts, after);
      cut();
      rest = {};
      continue;
    }
    appendThought(parts, after.substr(0, static_cast<size_t>(cs)));
    cut();
    rest = after.substr(static_cast<size_t>(ce));
  }
  out.append(rest);
  std::string thinking;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) thinking += "\n\n";
    thinking += parts[i];
  }
  return {std::string(TrimSpace(thinking)), std::string(TrimSpace(out))};
}

}  // namespace tessivane::llm
